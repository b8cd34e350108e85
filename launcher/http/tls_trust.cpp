/*
 * Keeps one process-wide CA file path behind a mutex and hands out copies, so a reader never holds
 * a reference into a string being replaced.
 */
#include "launcher/http/tls_trust.hpp"

#include <mutex>

#include <curl/curl.h>

namespace velmar::http {
namespace {
std::mutex g_mutex;
std::optional<std::string> g_ca_file;
}  // namespace

void set_trusted_ca_file(std::optional<std::string> path) {
    std::lock_guard lock(g_mutex);
    g_ca_file = std::move(path);
}

std::optional<std::string> trusted_ca_file() {
    std::lock_guard lock(g_mutex);
    return g_ca_file;
}

void apply_tls_trust(CURL* handle) {
    // libcurl copies the string, so the local may go.
    if (auto ca = trusted_ca_file()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca->c_str());
}

}  // namespace velmar::http
