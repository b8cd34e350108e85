// The HTTP engine reading a reply that a raw loopback server sends as the input's bytes, then closing
// the connection, against a fresh libcurl transfer of the same bytes: both fail or neither does, and
// both name the status of the final head (after any 1xx heads) when that head came whole, none
// otherwise. A redirect the engine refuses to follow (it may follow none here) is a redirect status
// of a whole head for libcurl too. A head that the connection's end cuts short counts as a failure of
// the plain transfer as well, whatever libcurl answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <curl/curl.h>

#include "common/file_io.hpp"
#include "launcher/http/engine.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;
using namespace velmar::http;

// What the server sends on each connection it takes.
std::mutex reply_mutex;
std::string reply;

// One connection at a time: the request's head is read, the reply sent and the connection closed by
// the server first, so that the client's ports are never left waiting out a close.
void serve(int listener) {
    for (;;) {
        velmar::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        const timeval limit{10, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::string bytes;
        {
            std::lock_guard lock(reply_mutex);
            bytes = reply;
        }
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(conn.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the client gave up on what it read so far
            sent += static_cast<std::size_t>(n);
        }
    }
}

std::uint16_t server_port() {
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            broken("no loopback listener");
        std::thread(serve, fd).detach();
        return ntohs(a.sin_port);
    }();
    return port;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The plain transfer: what libcurl alone makes of the bytes.
struct Plain {
    CURLcode rc = CURLE_OK;
    bool final_head = false;  // a head other than a 1xx ended
    long status = 0;          // that head's
    std::string error;
};

std::size_t plain_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* got = static_cast<std::pair<CURL*, Plain*>*>(user);
    const std::string_view line(data, size * n);
    // The line that ends a head, as libcurl hands it over: one that starts with CR or LF ("\rY\n" too,
    // after which libcurl reads the body).
    if (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
        long code = 0;
        curl_easy_getinfo(got->first, CURLINFO_RESPONSE_CODE, &code);
        if (code < 100 || code > 199) {
            got->second->final_head = true;
            got->second->status = code;
        }
    }
    return size * n;
}

std::size_t plain_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

Plain plain_transfer(const std::string& url) {
    Plain out;
    CURL* e = curl_easy_init();
    if (!e) broken("no libcurl handle");
    char error[CURL_ERROR_SIZE] = {0};
    std::pair<CURL*, Plain*> user{e, &out};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &plain_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &user);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &plain_body);
    out.rc = curl_easy_perform(e);
    out.error = error[0] ? error : curl_easy_strerror(out.rc);
    curl_easy_cleanup(e);
    return out;
}

Response engine_transfer(const std::string& url) {
    asio::io_context io;
    auto engine = std::make_shared<Engine>(io.get_executor());
    Request r;
    r.url = url;
    r.max_redirects = 0;  // a redirect is reported, never followed to wherever the bytes point
    r.total_timeout = std::chrono::seconds(20);
    auto done = asio::co_spawn(io, engine->perform(std::move(r)), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0) broken("the engine's loop ran out before its transfer ended");
    Response got = done.get();
    engine->shutdown();
    io.restart();
    io.poll();
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!initialised) broken("libcurl cannot start");
    {
        std::lock_guard lock(reply_mutex);
        reply.assign(velmar::fuzz::text(data, size));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server_port()) + "/asked";

    const Response got = engine_transfer(url);
    const Plain plain = plain_transfer(url);
    const bool plain_failed = plain.rc != CURLE_OK || !plain.final_head;
    const long plain_status = plain.final_head ? plain.status : 0;
    const std::string said = "engine: failure " + std::to_string(static_cast<int>(got.failure)) + " status " +
                             std::to_string(got.status) + " (" + got.detail + "); libcurl: code " + std::to_string(plain.rc) +
                             ", final head " + (plain.final_head ? "whole" : "not whole") + ", status " +
                             std::to_string(plain.status) + " (" + plain.error + ")";

    if (got.failure == Response::Failure::Redirect) {
        if (!plain.final_head || !is_redirect(plain.status)) broken("a redirect refused where libcurl read none", said);
        if (got.status != plain.status) broken("a redirect of another status", said);
        return 0;
    }
    if (got.failure != Response::Failure::None && got.failure != Response::Failure::Transport)
        broken("a failure of another kind than the transport's", said);
    if (got.ok() == plain_failed) broken("one transfer failed and the other did not", said);
    if (got.status != plain_status) broken("another status", said);
    return 0;
}
