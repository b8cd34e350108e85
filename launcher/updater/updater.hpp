#pragma once
// The launcher's updater: the configured endpoints and public key (or the VELMAR_UPDATER_URL
// override), the check of the update endpoint, the package download, its signature check and the
// platform install. Built anew for every check and install. The check and the download are transfers of
// the HTTP engine; the signature check and the install are file work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/updater/document.hpp"
#include "launcher/updater/fetch.hpp"
#include "launcher/updater/package.hpp"

namespace velmar {
struct App;
}

namespace velmar::updater {

inline constexpr const char* kLogModule = "velmar_launcher_lib::updater";
inline constexpr const char* kUserAgent = "velmar-updater/2.10.1";
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    TargetInfo target;
    bool allow_insecure = false;
    std::optional<std::string> ca_file;
    // A certificate authority trusted in addition (the demo world's build); unset in the product.
    std::optional<std::string> extra_ca_pem;
    FetchLimits check_limits;
    FetchLimits download_limits;
    // The file an install replaces (the running executable) and the arguments it restarts with.
    std::filesystem::path self_path;
    std::vector<std::string> own_args;
};

// The configuration built into this launcher, for the given running version.
UpdaterConfig default_updater_config(std::string current_version);

// The application's updater configuration: the one it was given (the harness's, the demo world's), else
// the one built into this launcher.
std::shared_ptr<const UpdaterConfig> updater_config(const App& app);

// The offer of a check, or none.
using CheckResult = Result<std::optional<Offer>>;

class Updater {
public:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
    const UpdaterConfig& config() const { return config_; }

    asio::awaitable<CheckResult> check(http::Engine& engine) const;
    // Whole package in memory; on_chunk(len, announced_total) runs for every received chunk.
    asio::awaitable<Result<std::vector<std::uint8_t>>> download(
        http::Engine& engine, Offer offer, std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk) const;
    Status verify(const std::vector<std::uint8_t>& package, const Offer& offer) const;
    // Linux: swaps the executable and returns. Windows: starts the installer and ends the process
    // through exit_process; it returns only when the installer could not be started.
    Status install(const std::vector<std::uint8_t>& package, const std::function<void(int)>& exit_process) const;

private:
    UpdaterConfig config_;
};

// The configured updater, with the endpoint list replaced by VELMAR_UPDATER_URL when that is set.
// Errors: "VELMAR_UPDATER_URL invalid: {}", "VELMAR_UPDATER_URL rejected: {}", "updater plugin: {}".
Result<Updater> build_updater(const UpdaterConfig& configured);

}  // namespace velmar::updater
