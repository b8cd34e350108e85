#pragma once
// The launcher's one HTTP engine: every transfer of the process (website calls, object downloads, the
// release manifest, the updater, the connection test, the health ping) runs on one libcurl multi handle
// driven by an event loop (asio watches curl's sockets and its timer). A call suspends its coroutine until
// the transfer ends; no thread ever waits for the network, so any number of calls can be in flight and a
// silent peer holds up only the calls made to it.
//
// What every transfer shares is set here: the trusted authorities, proxies, redirect rules, time limits,
// body caps and cancellation. A caller states only what its own requests need.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace velmar {
class Runtime;
}

namespace velmar::http {

enum class Method { Get, Post };

// The proxy of each scheme ("" = none) and the hosts reached directly.
struct ProxyConfig {
    std::string https_proxy, http_proxy, all_proxy, no_proxy;
    // The conventional variables (upper or lower case; lower case wins when both are set).
    static ProxyConfig from_env();
    // One proxy for every scheme.
    static ProxyConfig manual(std::string url) { return {url, url, {}, {}}; }
    // The proxy for this URL's scheme ("" = none).
    std::string proxy_for(std::string_view url) const;
};

// The certificate authorities a transfer accepts: the system's (or the one file its engine was told to
// trust instead, EngineOptions), a named bundle file, and optionally extra authorities in PEM on top of
// that bundle.
class Trust {
public:
    // With extra_pem, one bundle of the file in force (ca_file, else engine_ca_file, else the system's)
    // and the extra authorities. Fails when a bundle has to be read and cannot be.
    static Result<std::shared_ptr<const Trust>> make(const std::optional<std::string>& ca_file,
                                                     const std::optional<std::string>& extra_pem,
                                                     const std::optional<std::string>& engine_ca_file);
    const std::optional<std::string>& ca_file() const { return ca_file_; }
    const std::optional<std::string>& bundle() const { return bundle_; }

private:
    std::optional<std::string> ca_file_;
    std::optional<std::string> bundle_;  // PEM text in place of any file
};

// The certificates of a CA bundle file (libcurl's built-in one when none is named; none when that file
// is absent) followed by extra_pem.
Result<std::string> ca_bundle_with(const std::optional<std::string>& bundle_file, std::string_view extra_pem);

// Cuts a transfer that brings in fewer than `floor` bytes a second over any `window` of its life (time
// spent paused for a bandwidth cap is not counted). With floor 0 it is cut only when nothing at all
// arrives for the window.
struct RateWatch {
    std::chrono::milliseconds window{0};  // 0: no watch
    std::uint64_t floor = 0;
};

// Ends every transfer registered with it, and fails later ones at once. Thread-safe.
class Cancellation {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    friend class Engine;
    // Registers a hook run by cancel(); false (nothing registered) when already cancelled.
    bool add(std::uint64_t id, std::function<void()> hook);
    void remove(std::uint64_t id);

    std::atomic<bool> cancelled_{false};
    std::mutex m_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent with POST
    std::optional<std::string> user_agent;
    // Proxies to use; empty: direct (the engine never reads the environment behind the caller's back).
    ProxyConfig proxy;
    // Null: the engine's trust (the system's authorities, or its configured file).
    std::shared_ptr<const Trust> trust;
    // Redirects followed: http(s) only, never from https to http, credentials kept within one origin,
    // POST turned into GET on 301/302/303. A 3xx past the limit fails.
    int max_redirects = 10;
    // A redirect to another origin fails (Redirect) instead of being followed: for a request whose body
    // or bearer is a credential of its origin, and whose reply no other host may give.
    bool keep_to_origin = false;
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::chrono::milliseconds total_timeout{0};    // the whole request across redirects; 0: none
    RateWatch watch;
    // 0: no cap. A larger announced Content-Length fails before the body is read.
    std::uint64_t max_body = 0;
    // With a final status outside 200-299, max_body cuts the body instead of failing the transfer: the
    // status is the answer, the body only its explanation.
    bool cut_error_body = false;
    bool decompress = false;  // ask for and decode compressed bodies
    // libcurl's receive buffer for this transfer (0: its default of 16 KiB). Larger buffers take large
    // bodies in fewer reads; each transfer in flight holds one.
    std::size_t receive_buffer = 0;
    // The transfer ends once the final response head is in; no body is read.
    bool head_only = false;
    // A final status of 400 or more ends the transfer at its head; its body is not read.
    bool skip_error_body = false;
    // Bandwidth cap: called with each piece of the body as it arrives; returns how long the transfer
    // must wait before it takes the next one (it is paused meanwhile, which no watch counts).
    std::function<std::chrono::nanoseconds(std::uint64_t)> pace;
    // Called for every piece of a 2xx body with its length and the announced total.
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
    std::shared_ptr<Cancellation> cancel;
    // The body lands here: its content goes, its capacity is kept (a buffer used for object after object).
    std::string body_buffer;
    // Where a body's memory is laid out (its pages touched) once its length is announced and before it is
    // read, the transfer paused meanwhile: the blocking pool, for large bodies, so that the loop's one
    // thread only copies into memory that is there instead of taking every new page's first fault for
    // all the transfers at once. None: the memory is taken as the body is read.
    asio::any_io_executor lay_out_on;
};

// What a response keeps of its reason phrase: a real one is a few words.
inline constexpr std::size_t kReasonPhraseLimit = 256;

struct Response {
    enum class Failure {
        None,
        Url,        // the URL is not an absolute http(s) URL with a host
        Transport,  // name resolution, connection, TLS, time limits, a body cut short
        Redirect,   // too many redirects, or one that may not be followed
        TooLarge,   // the body is larger than max_body (for an error status, unless it is cut)
        Stalled,    // nothing arrived for the watch's window
        TooSlow,    // less than the watch's floor arrived over its window
        Cancelled,  // the caller's cancellation, or the engine shut down
    };
    Failure failure = Failure::None;
    // Transport: libcurl's description. Url: "unparsable" or "unusable". Redirect: the reason.
    std::string detail;
    long status = 0;  // the final status; 0 when no response head arrived
    // The server's reason phrase, cut past kReasonPhraseLimit bytes as log::bounded_text cuts: the
    // server may send up to libcurl's 100 KiB header limit of it, and it goes into error texts.
    std::string reason;
    std::optional<std::uint64_t> content_length;
    bool announced_too_large = false;  // TooLarge found from the Content-Length alone
    std::string url;          // the last URL asked (the one that answered or failed)
    std::string redirect_to;  // Redirect: the location that was refused
    std::string body;
    std::chrono::steady_clock::time_point started{}, head_at{};
    std::uint64_t received = 0;  // body bytes
    bool ok() const { return failure == Failure::None; }
};

struct EngineOptions {
    // An authority file that every transfer without a trust of its own accepts in place of the system's
    // bundle (test endpoints on loopback HTTPS); none in the product.
    std::optional<std::string> trusted_ca_file;
};

class Engine {
public:
    // The multi handle on a thread of its own: the network's events never wait for a busy worker, and
    // the process has one thread for them however many transfers there are.
    explicit Engine(EngineOptions options = {});
    // The multi handle on a strand of this executor (tests that run their own loop).
    explicit Engine(asio::any_io_executor executor, EngineOptions options = {});
    // Ends every transfer; an engine on its own thread waits for that thread to end.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs one transfer to its end. The calling coroutine is suspended meanwhile and resumed on its own
    // executor; cancelling it (asio per-operation cancellation) abandons the transfer.
    asio::awaitable<Response> perform(Request request);

    // Ends every transfer in flight as cancelled and fails later ones; releases the multi handle's watches.
    void shutdown();
    // The same, and for an engine on its own thread, waits for that thread to end.
    void stop();

    // Transfers in flight.
    std::size_t active() const;

    // EngineOptions::trusted_ca_file.
    const std::optional<std::string>& trusted_ca_file() const;

    // The proxy variables of the environment, read on first use and kept (the website's rule).
    const ProxyConfig& environment_proxy();

    struct Impl;

private:
    struct OwnLoop;
    std::unique_ptr<OwnLoop> loop_;  // before impl_: the loop outlives the objects on it
    std::shared_ptr<Impl> impl_;
    std::atomic<bool> shut_down_{false};
    std::once_flag proxy_once_;
    ProxyConfig proxy_;
};

// The application's engine, on a thread of its own; the runtime's join stops it, after the runtime's tasks.
std::shared_ptr<Engine> make_engine(Runtime& runtime, EngineOptions options = {});

}  // namespace velmar::http
