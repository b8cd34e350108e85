// The tests' loopback HTTP server: routing, the request log, files, connections and TLS.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::testing {
namespace {

// Sends the bytes on a new connection and reads until the server closes it (or 10 s pass).
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port, 10);
    // This text cannot be mistaken for a real reply, which starts with HTTP/1.1, so a test can
    // compare against it to show that nothing listens on the port.
    if (fd < 0) return "refused";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // recv gives 0 when the server closes and a negative value on an error or timeout, and both
    // end the loop. A server that kept the connection open would hold the caller here until the
    // timeout.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// The requests go out over a raw socket, so each request line reaches the server exactly as
// written, the escaped dots of /%2e%2e/ included.
TEST(LoopbackHttp, RoutesByMethodAndWholePathTheLatestFirst) {
    TempDir dir;
    // Only web is served. secret.txt lies one folder above it, so only a path that climbs out of
    // the served folder could reach it.
    write_file(dir / "web/store/ab.bin", "object");
    write_file(dir / "web/m.json", "{}");
    write_file(dir / "secret.txt", "outside");
    LoopbackHttp server({.files = dir / "web"});
    server.on("GET", R"(/item/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("item " + req.matches[1].str(), "text/plain");
    });
    // The pattern above matches /item/7 too. This route is registered later and has to win, while
    // /item/12 still falls to the pattern and answers "item 12".
    server.reply_json("GET", "/item/7", 200, R"({"special":true})");
    // It shares its path with the GET pattern but not its method, so GET and POST on /item/1 are
    // separate routes and PUT finds none.
    server.reply_json("POST", "/item/1", 201, "");
    server.reply_json("GET", "/store/ab.bin", 200, "route");  // a route wins over a file

    struct Case {
        std::string line;  // request line
        int status;
        std::string body;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"GET /item/12 HTTP/1.1", 200, "item 12", "text/plain"},
        {"GET /item/7 HTTP/1.1", 200, R"({"special":true})", "application/json"},
        {"GET /item/12x HTTP/1.1", 404, "", ""},  // the whole path must match
        {"POST /item/1 HTTP/1.1", 201, "", ""},
        {"PUT /item/1 HTTP/1.1", 404, "", ""},
        {"HEAD /item/3 HTTP/1.1", 200, "", "text/plain"},  // HEAD takes the GET route, without the body
        {"GET /m.json HTTP/1.1", 200, "{}", "application/json"},
        {"GET /store/ab.bin HTTP/1.1", 200, "route", "application/json"},
        {"POST /m.json HTTP/1.1", 404, "", ""},
        {"GET /%2e%2e/secret.txt HTTP/1.1", 404, "", ""},
        {"GET /store HTTP/1.1", 404, "", ""},  // a folder is no file
        {"GET /nowhere HTTP/1.1", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The explicit zero length tells the server that POST and PUT carry no body, so it does
        // not wait for one.
        const std::string reply = exchange(server.port(), c.line + "\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        const auto head_end = reply.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << reply;
        const std::string head = reply.substr(0, head_end), body = reply.substr(head_end + 4);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
        EXPECT_EQ(head.substr(9, 3), std::to_string(c.status)) << head;
        EXPECT_EQ(body, c.body);
        if (!c.content_type.empty()) {
            EXPECT_NE(head.find("Content-Type: " + c.content_type), std::string::npos) << head;
        }
    }
    // Requests answered with 404 are logged like the others, so the log holds one entry per case.
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST(LoopbackHttp, LogsEveryRequestAsSentBeforeItsHandlerRuns) {
    LoopbackHttp server;
    std::vector<std::size_t> logged_when_handled;
    server.on("POST", "/api/x", [&](const httplib::Request&, httplib::Response& res) {
        // The log is read from inside the handler: a size of 1 shows that the POST was already
        // recorded when its handler began.
        logged_when_handled.push_back(server.requests().size());
        res.status = 204;
    });
    httplib::Client client("127.0.0.1", server.port());
    // The query has an escaped space and a key without a value. Both must appear in the log
    // unchanged, neither decoded nor completed.
    ASSERT_TRUE(client.Post("/api/x?a=%20b&c", {{"Authorization", "Bearer t"}}, R"({"k":1})", "application/json"));
    // No route matches this path. The result still counts as true, because httplib reports any
    // received answer as success, a 404 included.
    ASSERT_TRUE(client.Get("/other"));

    const auto all = server.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/api/x");
    EXPECT_EQ(all[0].query, "a=%20b&c");
    EXPECT_EQ(all[0].target, "/api/x?a=%20b&c");
    EXPECT_EQ(all[0].body, R"({"k":1})");
    EXPECT_EQ(all[0].header("authorization"), "Bearer t");  // names without case
    EXPECT_EQ(all[0].header("Content-Type"), "application/json");
    // An absent header is nullopt and not an empty string, so a test can tell it from one sent
    // without a value.
    EXPECT_EQ(all[0].header("X-Absent"), std::nullopt);
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].query, "");
    EXPECT_EQ(logged_when_handled, std::vector<std::size_t>{1});
    ASSERT_EQ(server.requests_to("/api/x").size(), 1u);
    // requests_to compares whole paths without the query: /api/x matches the request above, and
    // its prefix /api matches nothing.
    EXPECT_TRUE(server.requests_to("/api").empty());
}

TEST(LoopbackHttp, OneRequestPerConnectionUnlessKeptAlive) {
    for (bool keep_alive : {false, true}) {
        SCOPED_TRACE(keep_alive);
        LoopbackHttp server({.keep_alive = keep_alive});
        server.reply_json("GET", "/a", 200, "{}");
        const int fd = connect_loopback(server.port(), 10);
        ASSERT_GE(fd, 0);
        // One request, its whole answer, then a second one on the same connection asking to close it.
        std::string reply;
        char buf[4096];
        const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        // With keep-alive the server leaves the connection open, so this loop stops as soon as the
        // blank line and the body have arrived. The text is checked before each recv, which would
        // otherwise wait for bytes that never come.
        for (ssize_t n; reply.find("\r\n\r\n{}") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
        // Asking for the close lets the last read loop end in the keep-alive run. In the other run
        // the server may have closed already, and MSG_NOSIGNAL keeps the send from killing the
        // test program with SIGPIPE.
        const std::string second = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        ::close(fd);

        std::size_t answers = 0;
        // Each status line stands for one answer, and searching on from at + 1 keeps the same one
        // from being counted twice.
        for (auto at = reply.find("HTTP/1.1 200"); at != std::string::npos; at = reply.find("HTTP/1.1 200", at + 1))
            ++answers;
        EXPECT_EQ(answers, keep_alive ? 2u : 1u) << reply;
        // The log must agree with the client's view: without keep-alive the second request is
        // neither answered nor recorded.
        EXPECT_EQ(server.requests().size(), answers);
    }
}

TEST(LoopbackHttp, ListensOnceBuiltAndStopsWhenDestroyed) {
    std::uint16_t last = 0;
    // Destroyed at once, again and again: a stop that came before the server ran would hang here.
    for (int i = 0; i < 50; ++i) {
        LoopbackHttp server;
        last = server.port();
        EXPECT_NE(last, 0);
    }
    // The last server of the loop is gone by now, so its port must no longer accept connections.
    EXPECT_EQ(exchange(last, "GET / HTTP/1.1\r\n\r\n"), "refused");

    LoopbackHttp server;
    server.reply_json("GET", "/", 200, "{}");
    const std::string reply = exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

TEST(LoopbackHttp, ServesHttpsWithTheTestCaAndRefusesFilesItCannotUse) {
    LoopbackHttp server({.tls = test_ca().server()});
    server.reply_json("GET", "/ping", 200, R"({"pong":true})");
    EXPECT_EQ(server.base(), "https://127.0.0.1:" + std::to_string(server.port()));
    httplib::SSLClient client("127.0.0.1", server.port());
    // The test CA is in no system store, so the verified request below succeeds only if the client
    // is given this file.
    client.set_ca_cert_path(test_ca().ca_cert.c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Get("/ping");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"pong":true})");

    TempDir dir;
    write_file(dir / "not-a-cert.pem", "text");
    try {
        // The key is a usable one, which leaves the certificate as the only reason for the
        // constructor to throw.
        LoopbackHttp broken({.tls = TlsFiles{dir / "not-a-cert.pem", test_ca().server_key}});
        ADD_FAILURE() << "built a server on " << broken.base();
    } catch (const std::runtime_error& e) {
        // The message must name the offending file, so a broken test setup can be traced from the
        // error alone.
        EXPECT_NE(std::string(e.what()).find("not-a-cert.pem"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velmar::testing
