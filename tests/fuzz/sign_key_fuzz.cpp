// kitpress's signing key file: 64 hex digits of a 32-byte seed, white space around them allowed. Any
// text gives the error a plain reading here predicts, word for word, read from a file or given as
// text; a key read from its seed signs what the launcher's manifest check then accepts.
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "launcher/game/signature.hpp"
#include "packer/sign.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;

// The offending character as the refusal shows it: a UTF-8 sequence whole, a printable byte as it
// is, any other byte as \xNN.
std::string shown(std::string_view text, std::size_t at) {
    std::size_t bad = 0;
    const std::size_t len = velmar::utf8_sequence_at(text, at, bad);
    const auto b = static_cast<unsigned char>(text[at]);
    if (len >= 2) return "'" + std::string(text.substr(at, len)) + "'";
    if (b >= 0x20 && b < 0x7f) return "'" + std::string(1, text[at]) + "'";
    static const char* digits = "0123456789abcdef";
    return std::string("'\\x") + digits[b >> 4] + digits[b & 15] + "'";
}

// The full error text for a key text, or "" with the seed when it reads.
std::string predicted(std::string_view text, unsigned char seed[32]) {
    const std::string_view digits = velmar::trim_unicode_space(text);
    if (digits.size() % 2) return "sign key is not valid hex: Odd number of digits";
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (velmar::hex_digit_value(digits[i]) < 0)
            return "sign key is not valid hex: Invalid character " + shown(digits, i) + " at position " + std::to_string(i);
    if (digits.size() != 64) return "sign key must be 32 bytes (64 hex chars)";
    for (std::size_t i = 0; i < 32; ++i)
        seed[i] = static_cast<unsigned char>(velmar::hex_digit_value(digits[2 * i]) * 16 + velmar::hex_digit_value(digits[2 * i + 1]));
    return "";
}

const std::filesystem::path& key_file() {
    static const std::filesystem::path p = velmar::fuzz::scratch_file("sign.key");
    return p;
}

// The key read, checked against the seed it should hold, and its signature against the launcher's check.
void check_key(const kitpress::SigningKey& key, const unsigned char seed[32], std::string_view message) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    if (std::memcmp(pk, key.public_key().data(), sizeof pk) != 0) broken("a key of another seed");
    const std::string sig = key.sign_hex({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    if (sig.size() != 128 || sig.find_first_not_of("0123456789abcdef") != std::string::npos)
        broken("a signature that is not 128 lower-case hex digits", sig);
    if (auto st = velmar::game::verify_manifest_signature_with_key(velmar::to_hex(key.public_key()), message, sig); !st.ok())
        broken("the launcher refuses what the packer signed", st.error().full());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) broken("libsodium does not start");
    velmar::fuzz::Input in(data, size);
    const bool any_text = in.byte() % 2 == 0;
    std::string text;
    unsigned char seed[32] = {};
    if (any_text) {
        // Any key text; what follows a NUL byte is the message to sign.
        text = std::string(in.until('\0'));
    } else {
        // A seed written out in hex of mixed case with white space around it.
        static const char* const spaces[] = {"", " ", "\t", "\n", "\r\n", "\xc2\xa0", "\xe2\x80\xa8", "\xe3\x80\x80", "\v\f"};
        for (auto& b : seed) b = in.byte();
        const std::uint8_t around = in.byte();
        const std::uint32_t cases = in.number<std::uint32_t>();
        text = spaces[(around & 15) % 9];
        std::string hex = velmar::to_hex({seed, sizeof seed});
        for (std::size_t i = 0; i < hex.size(); ++i)
            if ((cases >> (i % 32) & 1) && hex[i] >= 'a') hex[i] = static_cast<char>(hex[i] - 'a' + 'A');
        text += hex;
        text += spaces[(around >> 4) % 9];
    }
    const std::string_view message = in.rest();

    unsigned char expected_seed[32] = {};
    const std::string want = predicted(text, expected_seed);
    if (!any_text && (!want.empty() || std::memcmp(seed, expected_seed, 32) != 0)) broken("a written seed does not read");
    auto key = kitpress::parse_sign_key(text);
    if (!key.ok()) {
        if (key.error().full() != want) broken("another refusal", key.error().full());
    } else {
        if (!want.empty()) broken("a key read that should be refused", want);
        check_key(*key, expected_seed, message);
    }

    // The file: the same outcome once it is UTF-8, whose check comes first.
    {
        std::ofstream out(key_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::string context = "reading sign key " + key_file().string() + ": ";
    auto loaded = kitpress::load_sign_key(key_file());
    const std::string file_want = velmar::is_valid_utf8(text) ? want : context + "stream did not contain valid UTF-8";
    if (!loaded.ok()) {
        if (loaded.error().full() != file_want) broken("another refusal of the file", loaded.error().full());
    } else {
        if (!file_want.empty()) broken("a key file read that should be refused", file_want);
        check_key(*loaded, expected_seed, message);
    }
    return 0;
}
