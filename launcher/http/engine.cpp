#include "launcher/http/engine.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "launcher/http/url.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string env_either(const char* lower, const char* upper) {
    if (auto v = platform::env_value(lower); v && !v->empty()) return *v;
    if (auto v = platform::env_value(upper); v && !v->empty()) return *v;
    return {};
}

// libcurl's built-in CA bundle file, or none.
std::optional<std::string> default_ca_bundle() {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    char* path = nullptr;
    if (!curl || curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) return std::nullopt;
    return std::string(path);
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Completes the caller's asynchronous operation on the caller's own executor.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Response r) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    Handler handler;
    asio::executor_work_guard<Executor> work;

    CompletionFor(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)), work(asio::get_associated_executor(handler, fallback)) {}

    void complete(Response r) override {
        auto ex = work.get_executor();
        asio::post(ex, [h = std::move(handler), r = std::move(r), w = std::move(work)]() mutable {
            // The slot's hook goes before the operation ends, on the caller's side.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(r));
        });
    }
};

}  // namespace

// ---- proxies, trust, cancellation --------------------------------------------------------

ProxyConfig ProxyConfig::from_env() {
    ProxyConfig c;
    c.https_proxy = env_either("https_proxy", "HTTPS_PROXY");
    c.http_proxy = env_either("http_proxy", "HTTP_PROXY");
    c.all_proxy = env_either("all_proxy", "ALL_PROXY");
    c.no_proxy = env_either("no_proxy", "NO_PROXY");
    return c;
}

std::string ProxyConfig::proxy_for(std::string_view url) const {
    const std::string* specific = nullptr;
    if (istarts_with(url, "https://")) specific = &https_proxy;
    else if (istarts_with(url, "http://")) specific = &http_proxy;
    if (specific && !specific->empty()) return *specific;
    return all_proxy;
}

Result<std::string> ca_bundle_with(const std::optional<std::string>& bundle_file, std::string_view extra_pem) {
    std::string bundle;
    if (auto file = bundle_file ? bundle_file : default_ca_bundle()) {
        const int err = read_file(*file, bundle);
        // A system that keeps its authorities in a hashed folder only has no bundle file; that folder still counts.
        if (err && !(err == ENOENT && !bundle_file))
            return Error(fmt::format("error building request: cannot read the CA bundle {}", *file));
        if (err) bundle.clear();
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle.append(extra_pem);
    return bundle;
}

Result<std::shared_ptr<const Trust>> Trust::make(const std::optional<std::string>& ca_file,
                                                 const std::optional<std::string>& extra_pem,
                                                 const std::optional<std::string>& engine_ca_file) {
    auto t = std::make_shared<Trust>();
    if (extra_pem) {
        auto text = ca_bundle_with(ca_file ? ca_file : engine_ca_file, *extra_pem);
        if (!text) return std::move(text).error();
        t->bundle_ = std::move(text).value();
    } else {
        t->ca_file_ = ca_file;
    }
    return std::shared_ptr<const Trust>(std::move(t));
}

void Cancellation::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
    {
        std::lock_guard lock(m_);
        cancelled_.store(true, std::memory_order_release);
        hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks) hook();
}

bool Cancellation::add(std::uint64_t id, std::function<void()> hook) {
    std::lock_guard lock(m_);
    if (cancelled_.load(std::memory_order_acquire)) return false;
    hooks_.emplace_back(id, std::move(hook));
    return true;
}

void Cancellation::remove(std::uint64_t id) {
    std::lock_guard lock(m_);
    std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
}

// ---- the engine --------------------------------------------------------------------------

namespace {

struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& strand) : sd(strand) {}
    // curl owns the descriptor: it is never closed here.
    ~Socket() {
        if (sd.is_open()) sd.release();
    }
    asio::posix::stream_descriptor sd;
    int want = 0;
    bool reading = false, writing = false;
    bool dead = false;
};

enum class Stop { None, Head, Redirect, TooLargeAnnounced, TooLarge, Cut };

bool success(long status) { return status >= 200 && status < 300; }

struct Transfer {
    std::uint64_t id = 0;
    Engine::Impl* impl = nullptr;
    Request req;
    Response resp;
    std::unique_ptr<Completion> completion;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool in_multi = false;

    // The hop under way.
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    int hops = 0;
    std::optional<Clock::time_point> deadline;

    // Its response head: lines of the head under way (the next one is a status line when 0), and
    // whether the final head (the one after any 1xx) has ended.
    std::size_t head_lines = 0;
    bool head_ended = false;
    long head_status = 0;
    std::string location;
    Stop stop = Stop::None;

    // Whether the body's memory was laid out on the caller's executor.
    bool laid_out = false;

    // Pacing: bytes already paid for, and the pause.
    std::uint64_t paid = 0;
    bool paused = false;
    Clock::time_point paused_since{};
    Clock::duration paused_total{0};
    std::unique_ptr<asio::steady_timer> pause_timer;

    // The watch: (active time, bytes in) samples.
    std::uint64_t seen = 0;
    std::deque<std::pair<Clock::duration, std::uint64_t>> samples;

    Clock::duration active(Clock::time_point now) const {
        auto d = now - resp.started - paused_total;
        if (paused) d -= now - paused_since;
        return d;
    }
};

}  // namespace

struct Engine::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, std::optional<std::string> trusted_ca_file)
        : trusted_ca_file(std::move(trusted_ca_file)),
          strand(asio::make_strand(std::move(executor))),
          timer(std::make_unique<asio::steady_timer>(*strand)),
          watch_timer(std::make_unique<asio::steady_timer>(*strand)) {}

    ~Impl() {
        // Only reached when nothing else uses the handle any more; after a shutdown no object of the
        // event loop is left, so the loop itself may be gone by now.
        release_loop_objects();
        for (auto& [id, t] : transfers)
            if (t->easy) curl_easy_cleanup(t->easy);
        if (model) curl_easy_cleanup(model);
        if (share) curl_share_cleanup(share);
    }

    // What a transfer without a trust of its own accepts in place of the system's bundle.
    const std::optional<std::string> trusted_ca_file;
    // Set until the shutdown has run; reached from other threads only through post().
    std::mutex strand_mutex;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::unique_ptr<asio::steady_timer> timer;        // libcurl's
    std::unique_ptr<asio::steady_timer> watch_timer;  // the rate watch's tick
    bool watch_armed = false;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    // What every transfer shares, set once; each hop runs on a copy of its own (curl_easy_duphandle).
    // libcurl 7.88 keeps a pointer into the header storage of a handle's last transfer, which a reply
    // opening with a folded header line then follows into freed memory: no handle serves twice.
    // Connections are still reused, through the multi handle's cache.
    CURL* model = nullptr;
    bool stopped = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::size_t> count{0};

    // libcurl 7.88 opens its sockets without close-on-exec: a program the launcher starts would hold
    // the kept connections to the website and the file server.
    static curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    void open_multi() {
        if (multi || stopped) return;
        global_init();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        share = curl_share_init();
        // One thread uses the handles: the share needs no locks.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (!model) {
            model = curl_easy_init();
            if (!model) return;
            curl_easy_setopt(model, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(model, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket_cloexec);
            curl_easy_setopt(model, CURLOPT_FOLLOWLOCATION, 0L);  // redirect() follows them, with its rules
            curl_easy_setopt(model, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(model, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            curl_easy_setopt(model, CURLOPT_HEADERFUNCTION, &Impl::on_header);
            curl_easy_setopt(model, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        }
    }

    // Runs f on the strand; false once the engine has shut down.
    template <class F>
    bool post(F&& f) {
        std::lock_guard lock(strand_mutex);
        if (!strand) return false;
        asio::post(*strand, std::forward<F>(f));
        return true;
    }

    void release_loop_objects() {
        if (multi) {
            for (auto& [id, t] : transfers)
                if (t->in_multi) curl_multi_remove_handle(multi, t->easy);
            curl_multi_cleanup(multi);  // closes cached connections, telling on_socket
            multi = nullptr;
        }
        sockets.clear();
        timer.reset();
        watch_timer.reset();
    }

    // ---- libcurl's callbacks (they run inside curl calls made on the strand) ----

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Impl*>(userp);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
                it->second->dead = true;
                it->second->sd.release();  // its waits end as aborted; the descriptor stays curl's
                self->sockets.erase(it);
            }
            return 0;
        }
        if (!self->strand) return -1;
        auto& sock = self->sockets[fd];
        if (!sock) {
            sock = std::make_shared<Socket>(*self->strand);
            asio::error_code ec;
            sock->sd.assign(fd, ec);
            if (ec) {
                self->sockets.erase(fd);
                return -1;
            }
        }
        sock->want = what;
        self->arm(fd, sock);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* userp) {
        auto* self = static_cast<Impl*>(userp);
        if (!self->timer) return 0;
        if (ms < 0) {
            self->timer->cancel();
            return 0;
        }
        // Even a timeout of 0 goes through the timer: curl is never called back from its own callback.
        self->timer->expires_after(std::chrono::milliseconds(ms));
        self->timer->async_wait([self = self->shared_from_this()](const asio::error_code& ec) {
            if (ec) return;
            self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        t->seen += len;
        std::string_view line(data, len);
        // libcurl ends a head at a line that starts with CR or LF; one that starts with a blank is a
        // folded continuation, not an end.
        if (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
            t->head_lines = 0;
            return t->impl->head_done(*t) ? len : 0;
        }
        if (t->head_lines++ == 0) {
            // The status line of a head (the first, or the one after a 1xx): the previous head is
            // forgotten. Only here: a header line that merely starts with "HTTP/" is a header like any.
            t->location.clear();
            t->resp.reason.clear();
            t->resp.content_length.reset();
            if (auto sp1 = line.find(' '); sp1 != std::string_view::npos) {
                auto rest = line.substr(sp1 + 1);
                if (auto sp2 = rest.find(' '); sp2 != std::string_view::npos)
                    t->resp.reason = log::bounded_text(trim_ascii(rest.substr(sp2 + 1)), kReasonPhraseLimit);
            }
            return len;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto name = trim_ascii(line.substr(0, colon));
            auto value = trim_ascii(line.substr(colon + 1));
            if (ascii_iequals(name, "content-length")) {
                std::uint64_t v = 0;
                auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
                if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size()) t->resp.content_length = v;
            } else if (ascii_iequals(name, "location")) {
                t->location = std::string(value);
            }
        }
        return len;
    }

    // The head is whole: false ends the transfer here.
    bool head_done(Transfer& t) {
        // The status as libcurl read it from this head's status line.
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.head_status = code;
        if (code >= 100 && code < 200) return true;  // the real head follows
        t.head_ended = true;
        t.resp.status = code;
        t.resp.head_at = Clock::now();
        if (is_redirect(t.head_status) && !t.location.empty()) {
            t.stop = Stop::Redirect;  // its body is not wanted
            return false;
        }
        if (t.req.head_only || (t.req.skip_error_body && t.head_status >= 400)) {
            t.stop = Stop::Head;
            return false;
        }
        if (t.req.max_body && t.resp.content_length && *t.resp.content_length > t.req.max_body &&
            !(t.req.cut_error_body && !success(t.head_status))) {
            t.stop = Stop::TooLargeAnnounced;
            return false;
        }
        return true;
    }

    // The length a body still to be read announced, when one buffer of it may be taken at once.
    static std::optional<std::size_t> announced_body(const Transfer& t) {
        if (!t.resp.body.empty() || !t.resp.content_length) return std::nullopt;
        const std::uint64_t cap = t.req.max_body ? t.req.max_body : (64ull << 20);
        if (*t.resp.content_length > cap) return std::nullopt;
        return static_cast<std::size_t>(*t.resp.content_length);
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        std::string& body = t->resp.body;
        const std::uint64_t room = t->req.max_body - std::min<std::uint64_t>(body.size(), t->req.max_body);
        if (t->req.max_body && len > room) {
            if (t->req.cut_error_body && !success(t->resp.status)) {
                body.append(data, static_cast<std::size_t>(room));
                t->resp.received += room;
                t->seen += room;
                t->stop = Stop::Cut;
            } else {
                t->stop = Stop::TooLarge;
            }
            return 0;
        }
        if (auto whole = t->req.lay_out_on && !t->laid_out ? announced_body(*t) : std::nullopt) {
            t->laid_out = true;
            if (*whole > body.capacity()) {
                t->impl->lay_out(*t, *whole);
                return CURL_WRITEFUNC_PAUSE;  // delivered again once the memory is there
            }
        }
        if (t->req.pace && len > 0) {
            if (t->paid < len) {
                const std::uint64_t need = len - t->paid;
                const auto wait = t->req.pace(need);
                t->paid += need;
                if (wait.count() > 0) {
                    t->impl->pause(*t, wait);
                    return CURL_WRITEFUNC_PAUSE;  // delivered again once the pause ends
                }
            }
            t->paid -= len;
        }
        // One buffer of the announced size: grown piece by piece it would pass through twice that.
        if (auto whole = announced_body(*t)) body.reserve(*whole);
        body.append(data, len);
        t->resp.received += len;
        t->seen += len;
        if (t->req.on_chunk && t->resp.status >= 200 && t->resp.status < 300) t->req.on_chunk(len, t->resp.content_length);
        return len;
    }

    // ---- sockets and timers ----

    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& sock) {
        if ((sock->want & CURL_POLL_IN) && !sock->reading) {
            sock->reading = true;
            sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                [self = shared_from_this(), sock, fd](const asio::error_code& ec) {
                                    sock->reading = false;
                                    if (ec || sock->dead) return;
                                    self->ready(fd, sock, CURL_CSELECT_IN, 0);
                                });
        }
        if ((sock->want & CURL_POLL_OUT) && !sock->writing) {
            sock->writing = true;
            sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                                [self = shared_from_this(), sock, fd](const asio::error_code& ec) {
                                    sock->writing = false;
                                    if (ec || sock->dead) return;
                                    self->ready(fd, sock, CURL_CSELECT_OUT, 0);
                                });
        }
    }

    // The reactor reports edges: while curl still wants a direction that is still ready (it may have
    // left data unread), it is told again at once rather than waiting for an edge that never comes.
    void ready(curl_socket_t fd, const std::shared_ptr<Socket>& sock, int direction, int again) {
        action(fd, direction);
        if (sock->dead) return;
        const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(sock->want & wanted)) return;
        bool& waiting = direction == CURL_CSELECT_IN ? sock->reading : sock->writing;
        if (waiting) return;
        pollfd p{fd, static_cast<short>(direction == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
        if (again < 16 && ::poll(&p, 1, 0) > 0 && p.revents != 0) {
            waiting = true;
            asio::post(*strand, [self = shared_from_this(), sock, fd, direction, again, &waiting] {
                waiting = false;
                if (!sock->dead) self->ready(fd, sock, direction, again + 1);
            });
            return;
        }
        arm(fd, sock);
    }

    void action(curl_socket_t fd, int mask) {
        if (!multi) return;
        int running = 0;
        curl_multi_socket_action(multi, fd, mask, &running);
        drain();
    }

    void drain() {
        if (!multi) return;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            if (t) done(*t, msg->data.result);
        }
    }

    // ---- transfers ----

    void start(std::uint64_t id, Request req, std::unique_ptr<Completion> completion) {
        auto owned = std::make_unique<Transfer>();
        Transfer& t = *owned;
        t.id = id;
        t.impl = this;
        t.resp.started = Clock::now();
        t.resp.body = std::move(req.body_buffer);
        t.resp.body.clear();
        t.completion = std::move(completion);
        t.method = req.method;
        // A control character is refused, never encoded: it would change what the request says.
        const bool controls = has_control_char(req.url);
        t.url = controls ? req.url : encode_url(req.url);
        t.headers = req.headers;
        t.body = req.body;
        if (req.total_timeout.count() > 0) t.deadline = t.resp.started + req.total_timeout;
        t.req = std::move(req);
        t.resp.url = t.url;
        t.samples.emplace_back(Clock::duration(0), 0);
        transfers.emplace(id, std::move(owned));
        count.fetch_add(1);

        if (stopped) return finish(t, Response::Failure::Cancelled, "the HTTP engine has shut down");
        if (controls) return finish(t, Response::Failure::Url, "unparsable");
        if (t.req.cancel) {
            std::weak_ptr<Impl> weak = weak_from_this();
            const bool registered = t.req.cancel->add(id, [weak, id] {
                if (auto self = weak.lock()) self->post([self, id] { self->abort(id, Response::Failure::Cancelled, "cancelled"); });
            });
            if (!registered) return finish(t, Response::Failure::Cancelled, "cancelled");
        }
        begin_hop(t);
    }

    void begin_hop(Transfer& t) {
        t.resp.url = t.url;
        if (t.url.empty() || has_control_char(t.url)) return finish(t, Response::Failure::Url, "unparsable");
        if (!parse_http_url(t.url)) {
            std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
            const bool parses = u && curl_url_set(u.get(), CURLUPART_URL, t.url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
            return finish(t, Response::Failure::Url, parses ? "unusable" : "unparsable");
        }
        long left_ms = 0;
        if (t.deadline) {
            left_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now()).count());
            if (left_ms <= 0) return finish(t, Response::Failure::Transport, timed_out_across_hops(t));
        }
        open_multi();
        if (!multi) return finish(t, Response::Failure::Cancelled, "the HTTP engine has shut down");

        // A new handle for every hop: the last one (detached by now) goes.
        if (t.easy) curl_easy_cleanup(t.easy);
        t.easy = model ? curl_easy_duphandle(model) : nullptr;
        if (!t.easy) return finish(t, Response::Failure::Transport, "could not create an HTTP transfer");
        CURL* e = t.easy;
        t.errbuf[0] = 0;
        t.head_lines = 0;
        t.head_ended = false;
        t.head_status = 0;
        t.location.clear();
        t.stop = Stop::None;
        t.resp.status = 0;
        t.resp.reason.clear();
        t.resp.content_length.reset();
        t.resp.body.clear();
        t.resp.received = 0;
        if (t.header_list) {
            curl_slist_free_all(t.header_list);
            t.header_list = nullptr;
        }
        for (const auto& [k, v] : t.headers) t.header_list = curl_slist_append(t.header_list, (k + ": " + v).c_str());
        // A JSON body needs no "Expect: 100-continue" round trip.
        t.header_list = curl_slist_append(t.header_list, "Expect:");

        const Request& r = t.req;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_SHARE, share);  // not carried over by the copy
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        if (r.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, r.user_agent->c_str());
        if (r.connect_timeout.count() > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
        if (t.deadline) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left_ms);
        if (r.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (r.receive_buffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(r.receive_buffer));
        // An explicit (possibly empty) proxy: libcurl never consults the environment itself.
        const std::string proxy = r.proxy.proxy_for(t.url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, r.proxy.no_proxy.c_str());
        if (r.trust && r.trust->bundle()) {
            // A blob replaces the bundle file, hence the file's certificates inside it.
            curl_blob blob{const_cast<char*>(r.trust->bundle()->data()), r.trust->bundle()->size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        } else if (r.trust && r.trust->ca_file()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, r.trust->ca_file()->c_str());
        } else if (trusted_ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, trusted_ca_file->c_str());
        }
        if (t.method == Method::Post) {
            const std::string& b = t.body ? *t.body : std::string();
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        if (curl_multi_add_handle(multi, e) != CURLM_OK)
            return finish(t, Response::Failure::Transport, "could not start the HTTP transfer");
        t.in_multi = true;
        if (t.req.watch.window.count() > 0) arm_watch();
    }

    void detach(Transfer& t) {
        if (t.in_multi && multi) curl_multi_remove_handle(multi, t.easy);
        t.in_multi = false;
    }

    // libcurl ended the hop.
    void done(Transfer& t, CURLcode rc) {
        detach(t);
        switch (t.stop) {
            case Stop::Redirect: return redirect(t);
            case Stop::Head: return finish(t, Response::Failure::None, {});
            case Stop::TooLargeAnnounced:
                t.resp.announced_too_large = true;
                return finish(t, Response::Failure::TooLarge, {});
            case Stop::TooLarge: return finish(t, Response::Failure::TooLarge, {});
            case Stop::Cut: return finish(t, Response::Failure::None, {});
            case Stop::None: break;
        }
        // libcurl takes a connection closed inside a head for the head's end.
        if (rc == CURLE_OK && !t.head_ended)
            return finish(t, Response::Failure::Transport, "the server closed the connection before its reply's head ended");
        if (rc == CURLE_OK) return finish(t, Response::Failure::None, {});
        if (rc == CURLE_OPERATION_TIMEDOUT && t.hops > 0 && t.deadline && Clock::now() >= *t.deadline - std::chrono::milliseconds(2))
            return finish(t, Response::Failure::Transport, timed_out_across_hops(t));
        // What libcurl 7.88 answers a head it cannot read (a folded first header line) reads as a fault
        // of the caller's: it is the server's.
        if (rc == CURLE_BAD_FUNCTION_ARGUMENT && t.head_lines > 0 && !t.head_ended)
            return finish(t, Response::Failure::Transport, "malformed reply from the server: its response head could not be read");
        return finish(t, Response::Failure::Transport, t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
    }

    // The request's whole limit ran out: after a redirect, libcurl's own text would name only the last
    // hop's share of it.
    static std::string timed_out_across_hops(const Transfer& t) {
        // libcurl's last hop may end its share up to a millisecond before the whole limit is reached.
        const auto elapsed =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.resp.started), t.req.total_timeout).count();
        if (t.hops == 0) return fmt::format("Operation timed out after {} milliseconds", elapsed);
        return fmt::format("Operation timed out after {} milliseconds, {} redirect{} followed", elapsed, t.hops,
                           t.hops == 1 ? "" : "s");
    }

    void redirect(Transfer& t) {
        if (t.hops >= t.req.max_redirects) return finish(t, Response::Failure::Redirect, "too many redirects");
        auto target = resolve_url(t.url, t.location);
        auto step = check_redirect(t.url, target.value_or(std::string()));
        if (!target || step.error) {
            t.resp.redirect_to = printable_url(target.value_or(t.location));
            return finish(t, Response::Failure::Redirect, step.error.value_or("unsupported URL"));
        }
        if (!step.same_origin && t.req.keep_to_origin) {
            t.resp.redirect_to = printable_url(*target);
            return finish(t, Response::Failure::Redirect, "a redirect to another origin is refused for this request");
        }
        if (!step.same_origin) {
            // Credentials stay with the origin they were given for.
            std::erase_if(t.headers, [](const auto& h) {
                return ascii_iequals(h.first, "authorization") || ascii_iequals(h.first, "cookie");
            });
        }
        if (t.method == Method::Post && (t.head_status == 301 || t.head_status == 302 || t.head_status == 303)) {
            t.method = Method::Get;
            t.body.reset();
            std::erase_if(t.headers, [](const auto& h) { return ascii_iequals(h.first, "content-type"); });
        }
        ++t.hops;
        t.url = std::move(*target);
        begin_hop(t);
    }

    void pause(Transfer& t, std::chrono::nanoseconds wait) {
        t.paused = true;
        t.paused_since = Clock::now();
        if (!t.pause_timer) t.pause_timer = std::make_unique<asio::steady_timer>(*strand);
        t.pause_timer->expires_after(wait);
        t.pause_timer->async_wait([self = shared_from_this(), id = t.id](const asio::error_code& ec) {
            if (!ec) self->resume(id);
        });
    }

    // Pauses the transfer while its body's memory is allocated and touched on the caller's executor; the
    // buffer comes back to the transfer (if it still runs) and the transfer goes on.
    void lay_out(Transfer& t, std::size_t n) {
        t.paused = true;
        t.paused_since = Clock::now();
        auto job = [self = shared_from_this(), id = t.id, bytes = std::move(t.resp.body), n]() mutable {
            try {
                bytes.resize(n);
                bytes.clear();
            } catch (const std::bad_alloc&) {
                // Taken as the body is read instead, where a failure ends the transfer.
            }
            self->post([self, id, bytes = std::move(bytes)]() mutable {
                auto it = self->transfers.find(id);
                if (it == self->transfers.end()) return;
                it->second->resp.body = std::move(bytes);
                self->resume(id);
            });
        };
        asio::post(t.req.lay_out_on, std::move(job));
    }

    void resume(std::uint64_t id) {
        auto it = transfers.find(id);
        if (it == transfers.end()) return;
        Transfer& t = *it->second;
        if (!t.paused) return;
        t.paused = false;
        t.paused_total += Clock::now() - t.paused_since;
        if (t.in_multi) curl_easy_pause(t.easy, CURLPAUSE_CONT);
        drain();
    }

    void abort(std::uint64_t id, Response::Failure why, std::string detail) {
        auto it = transfers.find(id);
        if (it == transfers.end()) return;
        Transfer& t = *it->second;
        detach(t);
        finish(t, why, std::move(detail));
    }

    void finish(Transfer& t, Response::Failure why, std::string detail) {
        detach(t);
        if (t.pause_timer) t.pause_timer->cancel();
        if (t.req.cancel) t.req.cancel->remove(t.id);
        if (t.header_list) curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
        if (t.easy) {
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        t.resp.failure = why;
        t.resp.detail = std::move(detail);
        auto completion = std::move(t.completion);
        Response resp = std::move(t.resp);
        transfers.erase(t.id);  // t is gone from here on
        count.fetch_sub(1);
        if (completion) completion->complete(std::move(resp));
    }

    // ---- the rate watch ----

    void arm_watch() {
        if (watch_armed || stopped || !watch_timer) return;
        Clock::duration tick = std::chrono::seconds(1);
        bool any = false;
        for (auto& [id, t] : transfers) {
            if (t->req.watch.window.count() <= 0) continue;
            any = true;
            tick = std::min<Clock::duration>(tick, t->req.watch.window / 8);
        }
        if (!any) return;
        tick = std::max<Clock::duration>(tick, std::chrono::milliseconds(10));
        watch_armed = true;
        watch_timer->expires_after(tick);
        watch_timer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
            self->watch_armed = false;
            if (ec) return;
            self->check_rates();
            self->arm_watch();
        });
    }

    void check_rates() {
        const auto now = Clock::now();
        std::vector<std::pair<std::uint64_t, Response::Failure>> cut;
        for (auto& [id, tp] : transfers) {
            Transfer& t = *tp;
            const auto window = std::chrono::duration_cast<Clock::duration>(t.req.watch.window);
            if (window.count() <= 0 || t.paused) continue;
            const auto active = t.active(now);
            t.samples.emplace_back(active, t.seen);
            // Keep one sample at least a window old, and none older than that.
            while (t.samples.size() >= 2 && t.samples[1].first <= active - window) t.samples.pop_front();
            const auto& [at, bytes] = t.samples.front();
            if (active - at < window) continue;
            const std::uint64_t got = t.seen - bytes;
            const double seconds = std::chrono::duration<double>(active - at).count();
            if (got == 0) cut.emplace_back(id, Response::Failure::Stalled);
            else if (t.req.watch.floor && static_cast<double>(got) < static_cast<double>(t.req.watch.floor) * seconds)
                cut.emplace_back(id, Response::Failure::TooSlow);
        }
        for (auto& [id, why] : cut) abort(id, why, {});
    }

    // On the strand: every transfer ends as cancelled and every object of the event loop goes, so the
    // engine may outlive its loop.
    void shutdown() {
        if (stopped) return;
        stopped = true;
        std::vector<std::uint64_t> ids;
        for (auto& [id, t] : transfers) ids.push_back(id);
        for (auto id : ids) abort(id, Response::Failure::Cancelled, "the HTTP engine has shut down");
        release_loop_objects();
        std::lock_guard lock(strand_mutex);
        strand.reset();
    }
};

struct Engine::OwnLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;

    OwnLoop() : thread([this] { io.run(); }) {}
    void join() {
        work.reset();  // the loop ends once the shutdown has run and nothing waits any more
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
};

Engine::Engine(EngineOptions options) : loop_(std::make_unique<OwnLoop>()) {
    global_init();
    impl_ = std::make_shared<Impl>(loop_->io.get_executor(), std::move(options.trusted_ca_file));
}

Engine::Engine(asio::any_io_executor executor, EngineOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options.trusted_ca_file))) {
    global_init();
}

Engine::~Engine() { stop(); }

void Engine::shutdown() {
    if (shut_down_.exchange(true)) return;
    impl_->post([impl = impl_] { impl->shutdown(); });
}

void Engine::stop() {
    shutdown();
    if (loop_) loop_->join();
}

std::size_t Engine::active() const { return impl_->count.load(); }

const std::optional<std::string>& Engine::trusted_ca_file() const { return impl_->trusted_ca_file; }

const ProxyConfig& Engine::environment_proxy() {
    std::call_once(proxy_once_, [this] { proxy_ = ProxyConfig::from_env(); });
    return proxy_;
}

asio::awaitable<Response> Engine::perform(Request request) {
    auto impl = impl_;
    auto init = [impl](auto handler, Request req) {
        using H = std::decay_t<decltype(handler)>;
        auto ex = asio::get_associated_executor(handler);
        auto completion = std::make_shared<std::unique_ptr<Completion>>(std::make_unique<CompletionFor<H>>(std::move(handler), ex));
        const std::uint64_t id = impl->next_id.fetch_add(1);
        auto& h = static_cast<CompletionFor<H>&>(**completion).handler;
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) {
            std::weak_ptr<Impl> weak = impl;
            slot.assign([weak, id](asio::cancellation_type) {
                if (auto self = weak.lock()) self->post([self, id] { self->abort(id, Response::Failure::Cancelled, "cancelled"); });
            });
        }
        const std::string url = req.url;
        const bool posted = impl->post([impl, id, req = std::move(req), completion]() mutable {
            impl->start(id, std::move(req), std::move(*completion));
        });
        if (!posted) {
            Response r;
            r.failure = Response::Failure::Cancelled;
            r.detail = "the HTTP engine has shut down";
            r.url = url;
            (*completion)->complete(std::move(r));
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(init, asio::use_awaitable,
                                                                                            std::move(request));
}

std::shared_ptr<Engine> make_engine(Runtime& runtime, EngineOptions options) {
    auto engine = std::make_shared<Engine>(std::move(options));
    std::weak_ptr<Engine> weak = engine;
    runtime.after_join([weak] {
        if (auto e = weak.lock()) e->stop();
    });
    return engine;
}

}  // namespace velmar::http
