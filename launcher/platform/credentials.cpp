/*
 * Measures secrets in UTF-16 units and holds one in memory behind a mutex, for as long as the
 * store object lives. The size check is separate from the store, so that other stores can apply
 * the same limit.
 */
#include "launcher/platform/credentials.hpp"

#include <mutex>

#include <fmt/format.h>

namespace velmar::platform {

std::size_t utf16_length(std::string_view utf8) {
    // Counts lead bytes only: "é" (two bytes) gives 1, an emoji of four bytes gives 2.
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
    }
    return units;
}

Status check_secret_size(std::string_view secret) {
    // Two bytes a unit: 2560 / 2 = 1280 units fit, 1281 do not.
    const std::size_t max_units = kMaxSecretUtf16Bytes / 2;
    if (utf16_length(secret) > max_units)
        return Error(fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                 "password encoded as UTF-16", kMaxSecretUtf16Bytes));
    return {};
}

namespace {

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read() override {
        std::lock_guard lock(m_);
        return secret_;
    }
    Status write(const std::string& secret) override {
        // Checked before anything changes, so a secret that is too long leaves the earlier one in
        // place.
        VELMAR_CHECK(check_secret_size(secret));
        std::lock_guard lock(m_);
        secret_ = secret;
        return {};
    }
    Status remove() override {
        std::lock_guard lock(m_);
        secret_.reset();
        return {};
    }

private:
    std::mutex m_;
    std::optional<std::string> secret_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryCredentialStore>(); }

}  // namespace velmar::platform
