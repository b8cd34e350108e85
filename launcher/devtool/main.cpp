// velmar_devtool: a test tool over the game-content core. Each sub-command prints JSON (or a plain
// result) on success and the error's text on failure, and exits 0 or 1.

#include <cstdio>
#include "common/file_io.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/manifest.hpp"
#include "common/text.hpp"
#include "launcher/game/assemble.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/signature.hpp"
#include "launcher/game/verify.hpp"

namespace {

using namespace velmar;

constexpr const char* kUsage =
    "usage: velmar_devtool hash FILE\n"
    "       velmar_devtool manifest-fmt FILE\n"
    "       velmar_devtool manifest-verify MANIFEST SIG [--pubkey HEX]\n"
    "       velmar_devtool reassemble ROOT MANIFEST windows|macos\n"
    "       velmar_devtool verify ROOT\n";

// Turns the common reader's error number, zero on success, into a Result naming the path. The
// velmar:: qualifier is needed: an unqualified call would find this one-argument function first.
Result<std::string> read_file(const std::string& path) {
    std::string bytes;
    if (int err = velmar::read_file(path, bytes)) return file_error(err).context("reading " + path);
    return bytes;
}

// Returns the exit code 0, as fail returns 1, so a command can end with "return print(...)".
// Writing by length keeps any zero bytes in the text.
int print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// Errors go to stdout like results, so a caller tells them apart by the exit code. Only the usage
// text goes to stderr.
int fail(const Error& e) {
    std::string text = e.full();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 1;
}

int usage() {
    std::fputs(kUsage, stderr);
    return 1;
}

int cmd_hash(const std::vector<std::string>& a) {
    if (a.size() != 1) return usage();
    auto id = hash_file(a[0]);
    return id.ok() ? print(*id) : fail(id.error());
}

// Parses a manifest and writes it back in the serializer's form. The output skips print(), whose
// added newline would change the bytes.
int cmd_manifest_fmt(const std::vector<std::string>& a) {
    if (a.size() != 1) return usage();
    auto bytes = read_file(a[0]);
    if (!bytes.ok()) return fail(bytes.error());
    auto m = parse_manifest_json(*bytes);
    if (!m.ok()) return fail(std::move(m).error().context("manifest JSON parse failed"));
    auto text = serialize_manifest(*m);
    if (!text.ok()) return fail(text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);  // exactly the writer's bytes
    return 0;
}

// The option may stand before, between or after the two paths, and the last --pubkey wins. Any
// other word counts as a path, so an unknown option makes the count wrong and ends in the usage
// text.
int cmd_manifest_verify(const std::vector<std::string>& a) {
    std::vector<std::string> pos;
    std::optional<std::string> pubkey;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--pubkey") {
            // Without this check, a trailing --pubkey would read past the end of a.
            if (i + 1 >= a.size()) return usage();
            pubkey = a[++i];
        } else {
            pos.push_back(a[i]);
        }
    }
    if (pos.size() != 2) return usage();
    auto manifest = read_file(pos[0]);
    if (!manifest.ok()) return fail(manifest.error());
    auto sig = read_file(pos[1]);
    if (!sig.ok()) return fail(sig.error());
    // Trimmed as the manifest fetch trims a signature body.
    auto text = trim_unicode_space(*sig);
    // The manifest goes in exactly as read, because the signature covers its bytes; only the
    // signature text is trimmed.
    auto st = pubkey ? game::verify_manifest_signature_with_key(*pubkey, *manifest, text)
                     : game::verify_manifest_signature(*manifest, text);
    return st.ok() ? print("ok") : fail(st.error());
}

int cmd_reassemble(const std::vector<std::string>& a) {
    if (a.size() != 3) return usage();
    // Stays empty unless the word matches exactly, so "Windows" gives the usage text before any
    // file is read.
    std::optional<Platform> platform;
    if (a[2] == "windows") platform = Platform::Windows;
    if (a[2] == "macos") platform = Platform::Macos;
    if (!platform) return usage();
    auto bytes = read_file(a[1]);
    if (!bytes.ok()) return fail(bytes.error());
    auto m = parse_manifest_json(*bytes);
    if (!m.ok()) return fail(std::move(m).error().context("manifest JSON parse failed"));
    auto st = game::reassemble_files(a[0], *m, *platform);
    // Success has no data to report, so the JSON value null stands for it.
    return st.ok() ? print("null") : fail(st.error());
}

int cmd_verify(const std::vector<std::string>& a) {
    if (a.size() != 1) return usage();
    auto installed = game::read_installed_manifest(a[0]);
    if (!installed.ok()) return fail(installed.error());
    // Three outcomes are kept apart: a failed read, a read that found no manifest, and a manifest.
    // Hence the double dereference below, through the Result and then the optional.
    if (!*installed) return fail(Error("no installed manifest"));
    auto r = game::verify_install(a[0], **installed, Platform::Windows);
    if (!r.ok()) return fail(r.error());
    // The ordered type prints "checked" before "mismatches". Mismatches are part of the result, so
    // the exit code is 0 even when some are listed.
    nlohmann::ordered_json out = {{"checked", r->checked}, {"mismatches", r->mismatches}};
    return print(out.dump());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    // The argc check above makes this range valid: with argc 2 both ends are equal and args is
    // empty, leaving each command to check its own argument count.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "hash") return cmd_hash(args);
    if (cmd == "manifest-fmt") return cmd_manifest_fmt(args);
    if (cmd == "manifest-verify") return cmd_manifest_verify(args);
    if (cmd == "reassemble") return cmd_reassemble(args);
    if (cmd == "verify") return cmd_verify(args);
    return usage();
}
