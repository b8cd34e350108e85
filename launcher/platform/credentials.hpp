#pragma once
// The operating system's credential store, one secret per (service, account) entry.
// Linux: the Secret Service (libsecret). Tests and the harness use the in-memory store.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmar::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, none when there is no entry; an error when the store cannot be reached.
    virtual Result<std::optional<std::string>> read() = 0;
    // Creates or replaces the entry.
    virtual Status write(const std::string& secret) = 0;
    // Deletes the entry; a missing entry is no error.
    virtual Status remove() = 0;
};

// The largest secret the store keeps, in bytes of its UTF-16 form (the Windows credential limit,
// kept on every platform so a token that works on one works on all).
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

// Length of the text in UTF-16 code units (UTF-8 input).
std::size_t utf16_length(std::string_view utf8);

// The size error, or success when the secret fits.
Status check_secret_size(std::string_view secret);

std::shared_ptr<CredentialStore> make_memory_credential_store();

// The Secret Service entry labelled with the service and the account.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account);

}  // namespace velmar::platform
