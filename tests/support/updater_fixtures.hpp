#pragma once
// Fixtures for the self-update tests: keys and signatures made by the minisign tool, a test CA with
// a loopback HTTPS server, a recording desktop and a runner for the updater's coroutines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "launcher/commands/app.hpp"

namespace velmar::updater_testing {

class UpdaterTempDir {
public:
    UpdaterTempDir();
    ~UpdaterTempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
std::string base64(const std::string& bytes);

// A key pair made by `minisign -G` (no password).
struct MinisignKey {
    std::filesystem::path secret_file;
    std::string public_file_text;
    std::string pubkey_b64() const { return base64(public_file_text); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// The signature file text of `minisign -S` over file (legacy form with -l).
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment = "timestamp:1 file:update");

// A CA and a certificate for 127.0.0.1 signed by it (made once per process by the openssl tool).
struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
const TestCa& test_ca();

// An HTTPS (or plain HTTP) server on 127.0.0.1 in a thread of its own.
class LoopbackServer {
public:
    explicit LoopbackServer(bool tls = true);
    ~LoopbackServer();
    httplib::Server& server() { return *server_; }
    // Starts listening; routes must be set before.
    void start();
    std::string url(const std::string& path) const;
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_;
};

// Records every call the core makes of the desktop layer.
class RecordingDesktop : public Desktop {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void window_show() override {}
    void window_hide() override {}
    void window_unminimize() override {}
    void window_focus() override {}
    void window_set_size(int, int) override {}
    void window_center() override {}
    Status open_url(const std::string&) override { return {}; }
    Status open_path(const std::filesystem::path&) override { return {}; }
    void notify(const std::string&, const std::string&) override {}
    void exit(int code) override;
    void restart() override;

    std::vector<Event> events() const;
    std::vector<std::string> event_names() const;
    int restarts() const;
    std::vector<int> exits() const;

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
    int restarts_ = 0;
    std::vector<int> exits_;
};

// A zip archive (written by libarchive) holding these named files.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries);

// A synthetic ELF executable of the given payload size (enough for the package sniffer).
std::string fake_elf(std::size_t payload, char fill = 'x');

}  // namespace velmar::updater_testing
