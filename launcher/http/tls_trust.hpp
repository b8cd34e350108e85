#pragma once
// An extra certificate authority that every HTTP client of the launcher trusts in place of the
// system bundle (test endpoints on loopback HTTPS). Unset in the product.

#include <optional>
#include <string>

#include <curl/curl.h>

namespace velmar::http {

void set_trusted_ca_file(std::optional<std::string> path);
std::optional<std::string> trusted_ca_file();

// Points the handle at the trusted CA file when one is set; leaves the system's bundle otherwise.
void apply_tls_trust(CURL* handle);

}  // namespace velmar::http
