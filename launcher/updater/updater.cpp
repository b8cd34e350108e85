/*
 * Carries an update from configuration to a started install. build_updater settles the endpoint
 * list, check asks the endpoints in order for an offer, download fetches the offered package into
 * memory, verify tests its signature and install replaces or launches. The caller runs these in
 * that order and must stop when verify fails, because install looks only at the package's format
 * and kind. An Updater holds nothing but its own copy of the configuration, which its methods only
 * read.
 */
#include "launcher/updater/updater.hpp"

#include <cstdlib>
#include <fstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/config/context.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/updater/minisign.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace velmar::updater {

namespace {

// The URL's scheme, or the URL parser's error text.
Result<std::string> url_scheme(const std::string& url) {
    // The unique_ptr frees the URL handle on each return path; the scheme string below is a
    // separate libcurl allocation that needs curl_free.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return Error("out of memory");
    // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes this libcurl cannot transfer, so
    // such a URL is turned down by check_secure and not reported as malformed.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return Error(curl_url_strerror(rc));
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return Error("no scheme");
    std::string out(scheme);
    curl_free(scheme);
    return out;
}

// One endpoint that is not https, or that does not parse, rejects the whole list; allow_insecure
// skips the parsing altogether.
Status check_secure(const std::vector<std::string>& endpoints, bool allow_insecure) {
    if (allow_insecure) return {};
    for (const auto& e : endpoints) {
        auto scheme = url_scheme(e);
        if (!scheme || *scheme != "https") return Error(kInsecureEndpoint);
    }
    return {};
}

// An empty path means the link could not be read. That is not an error yet: the Linux branch of
// install tests for it before replacing anything.
std::filesystem::path running_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace

UpdaterConfig default_updater_config(std::string current_version) {
    UpdaterConfig c;
    auto built_in = config::built_in_updater_settings();
    c.endpoints = std::move(built_in.endpoints);
    c.pubkey = std::move(built_in.pubkey);
    c.target.current_version = std::move(current_version);
#ifdef _WIN32
    c.target.target = "windows";
    c.target.bundle_type = "nsis";
#else
    c.target.target = "linux";
    c.target.bundle_type = "bin";
#endif
    c.target.arch = "x86_64";
    // The shifts multiply by 1,048,576: 536,870,912 for a package and 4,194,304 for an update
    // document.
    c.download_limits.max_body = 512ull << 20;
    c.check_limits.max_body = 4ull << 20;
    c.self_path = running_executable();
    return c;
}

std::shared_ptr<const UpdaterConfig> updater_config(const App& app) {
    if (app.services.updater) return app.services.updater;
    return std::make_shared<const UpdaterConfig>(default_updater_config(VELMAR_LAUNCHER_VERSION));
}

Result<Updater> build_updater(const UpdaterConfig& configured) {
    // Works on a copy, so the override never reaches the configuration shared with other callers.
    UpdaterConfig cfg = configured;
    const auto raw = platform::env_value("VELMAR_UPDATER_URL");
    // A value that is not UTF-8, or is blank after trimming, is ignored and the configured
    // endpoints stay. A usable one replaces the whole list, so there is no fallback to the
    // configured endpoints.
    if (raw && is_valid_utf8(*raw)) {
        const std::string value(trim_ascii(*raw));
        if (!value.empty()) {
            auto scheme = url_scheme(value);
            if (!scheme) return Error(fmt::format("VELMAR_UPDATER_URL invalid: {}", scheme.error().message()));
            std::vector<std::string> endpoints{value};
            if (auto ok = check_secure(endpoints, cfg.allow_insecure); !ok)
                return Error(fmt::format("VELMAR_UPDATER_URL rejected: {}", ok.error().message()));
            cfg.endpoints = std::move(endpoints);
        }
    }
    if (cfg.endpoints.empty()) return Error("updater plugin: no updater endpoint is configured");
    if (auto ok = check_secure(cfg.endpoints, cfg.allow_insecure); !ok)
        return Error(fmt::format("updater plugin: {}", ok.error().message()));
    return Updater(std::move(cfg));
}

// The coroutine reads config_ and engine after it resumes, so both this Updater and the engine
// must outlive the awaitable.
asio::awaitable<CheckResult> Updater::check(http::Engine& engine) const {
    std::optional<std::string> last_error;
    std::optional<UpdateDocument> doc;
    for (const auto& endpoint : config_.endpoints) {
        auto url = expand_endpoint(endpoint, config_.target);
        FetchRequest req{url, "application/json", kUserAgent, config_.ca_file, config_.extra_ca_pem, config_.check_limits, {},
                         "update document"};
        auto op = fetch(engine, std::move(req));
        auto resp = co_await std::move(op);
        if (!resp) {
            log::debug(kLogModule, "update endpoint unreachable",
                       log::redact_value(log::Fields{{"target", "updater"}, {"url", url}, {"error", resp.error().message()}}));
            last_error = resp.error().message();
            continue;
        }
        // 204 is a definite "nothing to offer": it ends the check as a success and the remaining
        // endpoints are not asked.
        if (resp->status == 204) co_return CheckResult(std::optional<Offer>{});
        if (resp->status < 200 || resp->status >= 300) {
            log::debug(kLogModule, "update endpoint answered an error status",
                       log::redact_value(log::Fields{{"target", "updater"}, {"url", url}, {"status", resp->status}}));
            // last_error is left alone here. If one endpoint is unreachable and the next answers
            // 500, the transport error is reported; a lone 500 gives the general text below.
            continue;
        }
        auto parsed = parse_update_document(resp->body);
        if (!parsed) {
            last_error = parsed.error().message();
            continue;
        }
        // The first document that parses settles the check, even if decide_offer then finds
        // nothing to offer.
        doc = std::move(parsed).value();
        break;
    }
    if (!doc) co_return CheckResult(Error(last_error.value_or("Could not fetch a valid release JSON from the remote")));
    co_return decide_offer(*doc, config_.target);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Updater::download(
    http::Engine& engine, Offer offer, std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk) const {
    using Out = Result<std::vector<std::uint8_t>>;
    FetchRequest req{offer.url, "application/octet-stream", kUserAgent, config_.ca_file, config_.extra_ca_pem,
                     config_.download_limits, std::move(on_chunk)};
    auto op = fetch(engine, std::move(req));
    auto resp = co_await std::move(op);
    if (!resp) co_return Out(std::move(resp).error());
    if (resp->status < 200 || resp->status >= 300) {
        // The reason phrase may be empty: the error ends in "404 Not Found" with one and in "404"
        // without.
        auto code = resp->reason.empty() ? std::to_string(resp->status) : fmt::format("{} {}", resp->status, resp->reason);
        co_return Out(Error(fmt::format("Download request failed with status: {}", code)));
    }
    co_return Out(std::vector<std::uint8_t>(resp->body.begin(), resp->body.end()));
}

// The signature covers the package as downloaded. For a zip that means the archive's bytes, not
// the installer sniff_package takes out of it, so verify needs the unmodified download.
Status Updater::verify(const std::vector<std::uint8_t>& package, const Offer& offer) const {
    return verify_update_signature(config_.pubkey, offer.signature, package);
}

Status Updater::install(const std::vector<std::uint8_t>& package, const std::function<void(int)>& exit_process) const {
    auto installer = VELMAR_TRY(sniff_package(package));
    // A well-formed package of a kind this build cannot install gets the same error text as an
    // unrecognised one.
    if (!native_kind(installer.kind)) return Error(kInvalidFormat);
#ifdef _WIN32
    wchar_t tmp_root[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, tmp_root)) return Error("locate the temporary folder");
    std::error_code ec;
    std::filesystem::path folder;
    // create_directory returns false for a name that already exists, so an existing folder is
    // never reused. For process 4242 with suffix 0 taken, the next try is velmar-update-4242-1;
    // after 100 failures folder is left empty.
    for (int i = 0; i < 100; ++i) {
        folder = std::filesystem::path(tmp_root) / fmt::format("velmar-update-{}-{}", GetCurrentProcessId(), i);
        if (std::filesystem::create_directory(folder, ec)) break;
        folder.clear();
    }
    if (folder.empty()) return Error("create a temporary folder for the installer");
    auto file = folder / installer_file_name(installer.kind);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(installer.bytes.data()), static_cast<std::streamsize>(installer.bytes.size()));
        // Closing flushes the last buffered bytes, so the stream is tested only afterwards; a full
        // disk may show up no earlier. The file must also be closed before the shell starts it.
        out.close();
        if (!out) return Error(fmt::format("write {}", file.string()));
    }
    std::string program;
    std::vector<std::string> args;
    if (installer.kind == PackageKind::Msi) {
        program = msiexec_program(platform::env_value("SYSTEMROOT"));
        args = msi_arguments(file.string(), config_.own_args);
    } else {
        program = file.string();
        args = nsis_arguments(config_.own_args);
    }
    std::string line;
    // Arguments are quoted one by one before joining, so a space inside one does not split it.
    for (const auto& a : args) line += (line.empty() ? "" : " ") + windows_quote_argument(a);
    auto widen = [](const std::string& s) {
        int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
        // A length of -1 makes the count include the terminator: "abc" gives 4, hence a string of
        // 3. The second call writes its terminator onto the string's own.
        std::wstring w(n > 0 ? n - 1 : 0, L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
        return w;
    };
    auto wprogram = widen(program), wline = widen(line);
    // ShellExecuteW reports success by a value above 32; smaller values are error codes.
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wprogram.c_str(), wline.c_str(), nullptr, SW_SHOWNORMAL));
    // Ending the process after a refused start would report success while nothing was installed.
    if (rc <= 32) return Error(fmt::format("failed to start the installer (shell error {})", static_cast<long long>(rc)));
    // The return below is reached only if the supplied exit_process comes back.
    exit_process(0);
    return {};
#else
    (void)exit_process;
    if (config_.self_path.empty()) return Error("the launcher's own executable could not be located");
    return replace_executable(config_.self_path, installer.bytes);
#endif
}

}  // namespace velmar::updater
