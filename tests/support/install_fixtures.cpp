/*
 * Packs generated game builds into signed releases, serves them from a real nginx and reads back
 * which requests arrived. pack_release() writes a build's trees to disk and has kitpress turn them
 * into a manifest; publish_release() takes that manifest's path and copies it, its signature and
 * the store beside it under a web root. Nginx serves such a root and recovers the request list
 * from its access log. read_tree() and windows_view() return maps of the same shape, so a folder
 * on disk can be compared with a build. InstallApp supplies the application end, with settings in
 * a temporary folder.
 */
#include "tests/support/install_fixtures.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "common/hash.hpp"
#include "launcher/auth/services.hpp"
#include "launcher/settings/store.hpp"

namespace velmar::testing {

namespace fs = std::filesystem;

namespace {

// Two lowercase digits per byte, high half first: 0xAF gives d[10] and d[15], "af".
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// Reads two digits per byte, so "4f" becomes 79. An odd last digit is dropped, and std::stoi
// throws on a pair that does not start with a hex digit.
std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return out;
}

// The folder is made even for an empty map, so kitpress is given an existing overlay folder when a
// build has no files for that platform.
void write_tree(const fs::path& dir, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir);
    for (const auto& [path, bytes] : files) {
        fs::path p = dir / path;
        fs::create_directories(p.parent_path());
        write_file(p, bytes);
    }
}

}  // namespace

SigningKey make_signing_key() {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    // Only the seed is kept as the private half; sign_hex() derives the full secret key from it
    // again.
    return {hex(seed, sizeof seed), hex(pk, sizeof pk)};
}

std::string sign_hex(const SigningKey& key, const std::string& bytes) {
    auto seed = unhex(key.seed_hex);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return hex(sig, sizeof sig);
}

// ---- nginx -------------------------------------------------------------------------------

Nginx::Nginx(fs::path root) : root_(std::move(root)) {
    fs::create_directories(dir_ / "logs");
    fs::create_directories(root_);
    // A port picked here can still be taken by another test before nginx binds it: then nginx ends at once
    // and the start is tried again on another port.
    for (int attempt = 0;; ++attempt) {
        // Each attempt needs its own config, because the port is written into it.
        port_ = unused_loopback_port();
        write_file(dir_ / "nginx.conf", config());
        if (start_once()) return;
        const std::string log = read_file(dir_ / "logs/error.log");
        // Only a port collision is worth another try, and at most four times: the fifth failed
        // start throws, as does a failure of another kind at once.
        if (attempt < 4 && log.find("Address already in use") != std::string::npos) continue;
        stop();
        throw std::runtime_error("nginx did not start: " + log);
    }
}

std::string Nginx::config() const {
    // Run as root, nginx would otherwise use its built-in unprivileged account, which may have no
    // access to the temporary folders.
    const bool as_root = ::geteuid() == 0;
    std::ostringstream conf;
    // With no daemon and no master process, the forked child itself is the server, so pid_ is the
    // process to wait for and to signal. The log format holds nothing but the request target,
    // which lets logged() return lines unparsed.
    conf << (as_root ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format plain '$request_uri';\n"
         << "  access_log " << (dir_ / "logs/access.log").string() << " plain;\n"
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  types { application/json json; }\n  default_type application/octet-stream;\n"
         << "  sendfile on;\n  keepalive_requests 100000;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root_.string() << ";\n"
         << "    location = " << kLogMark << " { return 204; }\n  }\n"
         << "}\n";
    return conf.str();
}

// Starts nginx and waits until it listens (true) or ends (false). Another program answering on the port
// does not count: nginx must still run once the port answers.
bool Nginx::start_once() {
    pid_ = ::fork();
    // The child tries the PATH first, then /usr/sbin, which an ordinary user's PATH may lack.
    // _exit() leaves without running the exit handlers copied from the test process.
    if (pid_ == 0) {
        ::execlp("nginx", "nginx", "-p", dir_.path().c_str(), "-c", (dir_ / "nginx.conf").c_str(), static_cast<char*>(nullptr));
        ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.path().c_str(), "-c", (dir_ / "nginx.conf").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // WNOHANG makes waitpid() return 0 while nginx runs. Once it is reaped, pid_ becomes -1, so
    // the same id is never waited for or signalled again; a failed fork() counts as ended too.
    const auto ended = [this] {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ < 0;
    };
    // The limit is only there so a hung start fails instead of stalling.
    if (!eventually([&] { return ended() || port_open(port_); }, std::chrono::minutes(1))) {
        end_process();
        return false;
    }
    return !ended();
}

Nginx::~Nginx() { stop(); }

// Waits until nginx is gone, so its port and files are free on return. Calling it again does
// nothing, since pid_ is then -1.
void Nginx::end_process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

void Nginx::stop() { end_process(); }

std::vector<std::string> Nginx::logged() const {
    // nginx writes a request's line as it sends the reply's last byte, before it reads anything else;
    // with its one worker, once a request made now is answered every earlier line is in the log.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    if (!client.Get(kLogMark)) throw std::runtime_error("nginx did not answer on port " + std::to_string(port_));
    std::istringstream in(read_file(dir_ / "logs/access.log"));
    std::vector<std::string> lines;
    // The marks are left out here, so the count that clear_log() stores covers only the tests' own
    // requests.
    for (std::string line; std::getline(in, line);)
        if (line != kLogMark) lines.push_back(line);
    return lines;
}

// With five lines logged and log_start_ at 3, the last two are returned. The std::min keeps the
// start within the list.
std::vector<std::string> Nginx::requests() const {
    auto lines = logged();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(log_start_, lines.size())), lines.end()};
}

// The file is not truncated, as nginx holds it open; only the starting position moves.
void Nginx::clear_log() { log_start_ = logged().size(); }

// ---- builds ------------------------------------------------------------------------------

fs::path pack_release(const GameBuild& build, const fs::path& work, const std::string& version,
                      const std::string& store_base, const SigningKey& key) {
    // Both folders are emptied first, so packing the same version twice leaves no file of the
    // earlier build in the release.
    const fs::path src = work / ("src-" + version);
    fs::remove_all(src);
    write_tree(src / "shared", build.shared);
    write_tree(src / "windows", build.windows);
    write_tree(src / "macos", build.macos);
    const fs::path out = work / ("out-" + version);
    fs::remove_all(out);
    const std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/kitpress";
    write_file(work / "sign.key", key.seed_hex);
    // The quotes keep paths with spaces in one piece for the shell. Output of both streams goes to
    // kitpress.log, which the exception quotes.
    const std::string cmd = "'" + bin + "' --shared '" + (src / "shared").string() + "' --windows-overlay '" +
                            (src / "windows").string() + "' --macos-overlay '" + (src / "macos").string() +
                            "' --output '" + out.string() + "' --version '" + version + "' --chunk-store-base '" +
                            store_base + "' --sign-key '" + (work / "sign.key").string() + "' > '" + (work / "kitpress.log").string() +
                            "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("kitpress failed: " + read_file(work / "kitpress.log"));
    for (const auto& e : fs::directory_iterator(out)) {
        auto name = e.path().filename().string();
        // The signature "manifest-1.json.sig" has the extension ".sig", so only the manifest
        // itself matches.
        if (name.rfind("manifest-", 0) == 0 && e.path().extension() == ".json") return e.path();
    }
    throw std::runtime_error("kitpress wrote no manifest");
}

void publish_release(const fs::path& manifest, const fs::path& web_root, const std::string& manifest_name) {
    fs::create_directories(web_root / "store");
    // Store files already present stay as they are, so several releases can share one web root,
    // while the manifest and its signature are replaced. The store is copied first, so a new
    // manifest does not appear before its files.
    fs::copy(manifest.parent_path() / "store", web_root / "store",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    fs::copy_file(manifest, web_root / manifest_name, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(manifest.string() + ".sig"), web_root / (manifest_name + ".sig"),
                  fs::copy_options::overwrite_existing);
}

std::map<std::string, std::string> read_tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // A folder that does not exist reads as an empty tree instead of throwing.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = read_file(e.path());
    return out;
}

std::map<std::string, std::string> windows_view(const GameBuild& build) {
    std::map<std::string, std::string> out;
    for (const auto& [p, b] : build.shared) out["app/" + p] = b;
    // This loop must come second: a path in both trees, say "a.dll", is stored as "app/a.dll" with
    // the overlay's bytes replacing the shared ones.
    for (const auto& [p, b] : build.windows) out["app/" + p] = b;
    return out;
}

// ---- application -------------------------------------------------------------------------

InstallApp::InstallApp(std::optional<std::string> manifest_key) {
    // The settings path lies under this object's own folder and credentials stay in memory, so a
    // test leaves the user's own untouched.
    app.state = std::make_shared<AppState>(load_settings(dir / "settings/launcher-settings.json"));
    app.services.auth = std::make_shared<auth::AuthServices>(platform::make_memory_credential_store());
    app.services.manifest_public_key = std::move(manifest_key);
}

// The tasks may still write in the folder: they end before it goes.
InstallApp::~InstallApp() { runtime.join(); }

std::vector<std::string> InstallApp::status_kinds() const {
    std::vector<std::string> out;
    for (const auto& s : statuses()) {
        std::string k = s["state"]["kind"].get<std::string>();
        // Only neighbours are folded: "downloading" twice, another kind, then "downloading" gives
        // three entries. How many progress events arrive depends on timing, so tests can compare
        // the folded list exactly.
        if (k == "downloading" && !out.empty() && out.back() == "downloading") continue;
        out.push_back(k);
    }
    return out;
}

}  // namespace velmar::testing
