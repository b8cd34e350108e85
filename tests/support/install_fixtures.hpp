#pragma once
// Fixtures of the install tests: a real nginx on 127.0.0.1 serving a published release, test signing
// keys, packing of generated game builds with kitpress, and an application with a real settings store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher/state/app_state.hpp"
#include "tests/support/app_fixtures.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::testing {

// An Ed25519 key pair as kitpress and the launcher take them.
struct SigningKey {
    std::string seed_hex;    // 64 hex digits
    std::string public_hex;  // 64 hex digits
};
SigningKey make_signing_key();
// The detached signature text (128 hex digits) of the bytes.
std::string sign_hex(const SigningKey& key, const std::string& bytes);

// nginx from Debian serving `root` on a free loopback port; every request goes to an access log.
class Nginx {
public:
    explicit Nginx(std::filesystem::path root);
    ~Nginx();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Request targets ("/store/ab/ab..."), in order, since start or the last clear.
    std::vector<std::string> requests() const;
    void clear_log();

private:
    static constexpr const char* kLogMark = "/.velmar-log-mark";
    // Every access-log line so far but the marks.
    std::vector<std::string> logged() const;
    std::string config() const;
    bool start_once();
    void end_process();
    void stop();
    TempDir dir_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::size_t log_start_ = 0;
};

// A game build: path (with "/") -> bytes, in the shared tree, the Windows overlay and the macOS overlay.
struct GameBuild {
    std::map<std::string, std::string> shared, windows, macos;
};

// Packs the build with kitpress into `out` and returns the manifest file's path.
std::filesystem::path pack_release(const GameBuild& build, const std::filesystem::path& work, const std::string& version,
                                   const std::string& store_base, const SigningKey& key);
// Copies the store into web_root/store and the manifest (with its .sig) to web_root/<manifest_name>.
void publish_release(const std::filesystem::path& manifest, const std::filesystem::path& web_root,
                     const std::string& manifest_name = "manifest-latest.json");

// Every regular file under the folder, by "/"-separated relative path, with its bytes.
std::map<std::string, std::string> read_tree(const std::filesystem::path& folder);
// The Windows view of a build: the shared tree under "app/" with the Windows overlay over it.
std::map<std::string, std::string> windows_view(const GameBuild& build);

// An application with a real settings store in a temporary folder and a recording desktop, checking
// release manifests with manifest_key (a test's signing key) when one is given.
class InstallApp : public AppRig {
public:
    explicit InstallApp(std::optional<std::string> manifest_key = std::nullopt);
    ~InstallApp();

    TempDir dir;

    // The status payloads' state kinds, with consecutive "downloading" progress events folded into one.
    std::vector<std::string> status_kinds() const;
};

}  // namespace velmar::testing
