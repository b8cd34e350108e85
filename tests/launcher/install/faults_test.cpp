// Broken delivery endpoints: an in-process server that serves a packed release with faults injected.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "common/hash.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/plan.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/install_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::game {
namespace {

namespace fs = std::filesystem;
using namespace velmar::testing;

// Serves web_root from disk; `fault` may answer a request itself (returns true) instead.
class FaultyStore {
public:
    using Fault = std::function<bool(const httplib::Request&, httplib::Response&)>;
    // Each GET passes through one handler: it is counted on entry, offered to the current fault,
    // and served from disk if the fault is unset or declines it.
    explicit FaultyStore(fs::path web_root) : root_(std::move(web_root)) {
        server_.on("GET", ".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                int now = ++in_flight_;
                int seen = max_in_flight_.load();
                // Raises the recorded peak without a lock. A failed exchange reloads `seen`: with
                // now = 5 and seen = 3, if another thread stores 6 first, `seen` becomes 6 and the
                // loop ends with the higher peak kept.
                while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
                }
            }
            Fault f;
            {
                // The fault is copied under the lock and called outside it. Faults here sleep or
                // block, so calling one with the mutex held would serialise the transfers and
                // stall set_fault.
                std::lock_guard<std::mutex> g(mutex_);
                f = fault_;
            }
            // A fault that returns false may still have slept first, which is how a test delays a
            // transfer and yet has the real file served.
            if (!f || !f(req, res)) {
                // Drops the leading slash, since joining an absolute path would replace root_
                // instead of extending it: "/store/ab/x" becomes root_/store/ab/x.
                fs::path p = root_ / req.path.substr(1);
                if (fs::is_regular_file(p)) res.set_content(read_file(p), "application/octet-stream");
                else res.status = 404;
            }
            // The count spans the handler only, held or sleeping faults included; the response is
            // sent after the handler returns.
            --in_flight_;
        });
    }
    std::string base() const { return server_.base(); }
    // Applies to requests that copy the fault from now on; one already in the handler with its
    // copy keeps the old fault.
    void set_fault(Fault f) {
        std::lock_guard<std::mutex> g(mutex_);
        fault_ = std::move(f);
    }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    std::size_t object_requests() const {
        std::size_t n = 0;
        // rfind with position 0 is a prefix test, and its result adds 0 or 1. Requests for the
        // manifest and its signature are therefore left out.
        for (const auto& r : requests()) n += r.path.rfind("/store/", 0) == 0;
        return n;
    }
    int max_in_flight() const { return max_in_flight_.load(); }

private:
    fs::path root_;
    // Guards fault_ alone; the two counters are atomic.
    std::mutex mutex_;
    Fault fault_;
    std::atomic<int> in_flight_{0}, max_in_flight_{0};
    // Enough threads for every transfer at once, held ones included.
    LoopbackHttp server_{{.threads = 64}};
};

GameBuild many_small_files(int n) {
    GameBuild b;
    b.shared["VavurInvoker.swf"] = "swf";
    // Each big file is its own chunk, so the release has many objects.
    for (int i = 0; i < n; ++i) b.shared["data/f" + std::to_string(i) + ".bin"] = pseudo_random_bytes(1'100'000, 100 + i);
    b.shared["ui/a.xml"] = "<a/>";
    b.windows["Vavur.exe"] = "exe";
    return b;
}

// Keeps the served release, the install root and the UI cache in one temporary folder and points
// the launcher at them through environment variables, so a test touches no real installation.
class Faults : public ::testing::Test {
protected:
    Faults()
        : store(work / "web"),
          root_env("VELMAR_GAME_INSTALL_DIR", (work / "game").string()),
          manifest_env("VELMAR_GAME_MANIFEST_URL", store.base() + "/manifest-latest.json"),
          ui_env("VELMAR_UI_CACHE_DIR", (work / "ui").string()) {}

    Manifest publish(const GameBuild& build) {
        auto mf = pack_release(build, work.path(), "1.0.0", store.base() + "/store/", key);
        publish_release(mf, work / "web");
        // Parsed back from the packed file, so the ids and sizes a test picks from the result are
        // those the server offers.
        return *parse_manifest_json(read_file(mf));
    }
    fs::path root() const { return work / "game"; }
    Result<Manifest> fetch(std::optional<CdnToken> token, ManifestFetchOptions options = {}) {
        // Overwrites whatever key the caller put in the options, so that signatures made with the
        // fixture's key can verify.
        options.public_key = key.public_hex;
        return rig.run(fetch_remote_manifest(*rig.engine, std::move(token), Channel::Live, options));
    }

    TempDir work;
    SigningKey key = make_signing_key();
    // Member order matters from here: the store needs `work`, and manifest_env needs the store's
    // base address, so both must be declared before it.
    FaultyStore store;
    ScopedEnv root_env, manifest_env, ui_env;
    EngineRig rig;
};

// Cuts the three-character prefix off an object id. The rest is the object's file name in the
// store, so finding it in a request path singles out that object. An id shorter than three
// characters makes substr throw.
std::string object_name(const std::string& id) { return id.substr(3); }

TEST_F(Faults, CorruptedObjectIsTriedFiveTimesAndNeverCached) {
    auto manifest = publish(many_small_files(1));
    const std::string bad = manifest.bundles.front().hash;
    std::string corrupt = read_file(work / "web/store" / bad.substr(3, 2) / bad.substr(3));
    // Flipping one bit keeps the length, so the size limit cannot reject the body and only the
    // hash comparison can.
    corrupt[0] ^= 1;
    store.set_fault([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path.find(object_name(bad)) == std::string::npos) return false;
        res.set_content(corrupt, "application/octet-stream");
        return true;
    });
    InstallApp a(key.public_hex);
    LogCapture logs;
    auto r = a.run(run_install(a.app, Channel::Live));
    ASSERT_FALSE(r.ok());
    const std::string got = object_id_of(std::string_view(corrupt));
    EXPECT_EQ(r.error().message(), "hash mismatch: expected " + bad + ", got " + got);
    auto retries = logs.with_message("retry");
    // One "retry" message is expected for each failed try, with attempts numbered from 1:
    // retries[0] carries attempt 1 and retries[4] attempt 5.
    ASSERT_EQ(retries.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(retries[i]["fields"]["attempt"], i + 1);
        EXPECT_EQ(retries[i]["fields"]["target"], "download");
        EXPECT_EQ(retries[i]["fields"]["url"], tokenless_object_url(manifest.chunk_store_base, bad));
    }
    EXPECT_FALSE(fs::exists(object_path(root(), bad)));
    // The bad body must not linger under a temporary name either.
    for (const auto& e : fs::recursive_directory_iterator(root() / "_cas"))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // Without this file the root does not claim a version it holds only in part.
    EXPECT_FALSE(fs::exists(root() / "installed-manifest.json"));
}

TEST_F(Faults, ServerErrorsAndOversizedBodiesFailTheObject) {
    auto manifest = publish(many_small_files(1));
    const auto& bundle = manifest.bundles.front();
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;
        std::string expected;
    };
    const std::string url = tokenless_object_url(manifest.chunk_store_base, bundle.hash);
    const std::string bundle_bytes = read_file(work / "web/store" / bundle.hash.substr(3, 2) / bundle.hash.substr(3));
    // The second body is the real bundle plus one byte. Its hash is wrong too, so the expected
    // message also shows that the size limit is reported rather than the hash.
    const Case cases[] = {
        {"503", [](httplib::Response& res) { res.status = 503; }, "HTTP status 503 for " + url},
        {"one byte too many", [&](httplib::Response& res) { res.set_content(bundle_bytes + "x", "application/octet-stream"); },
         "response body exceeds " + std::to_string(bundle.size) + " bytes for " + url},
    };
    for (const auto& c : cases) {
        store.set_fault([&](const httplib::Request& req, httplib::Response& res) {
            if (req.path.find(object_name(bundle.hash)) == std::string::npos) return false;
            c.reply(res);
            return true;
        });
        InstallApp a(key.public_hex);
        auto r = a.run(run_install(a.app, Channel::Live));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.expected) << c.name;
        // This also keeps the cases independent: a cached object from one case would spare the
        // next one its request, and the fault would never be met.
        EXPECT_FALSE(fs::exists(object_path(root(), bundle.hash))) << c.name;
    }
}

TEST_F(Faults, TransfersAreBoundedByTheConcurrency) {
    publish(many_small_files(24));
    store.set_fault([](const httplib::Request& req, httplib::Response&) {
        // The pause makes transfers overlap long enough for the peak to be seen; fast loopback
        // replies might otherwise hardly coincide.
        if (req.path.rfind("/store/", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return false;
    });
    InstallApp a(key.public_hex);
    auto r = a.run(run_install(a.app, Channel::Live));
    ASSERT_TRUE(r.ok()) << r.error().full();
    const int limit = static_cast<int>(download_concurrency(available_processors()));
    EXPECT_LE(store.max_in_flight(), limit);
    // The upper bound alone would also pass for an install that downloads one object at a time.
    EXPECT_GE(store.max_in_flight(), 2);
}

TEST_F(Faults, AFailureStopsTheOtherDownloadsBeforeItIsReported) {
    auto manifest = publish(many_small_files(30));
    // Planned against the still empty root, which gives the objects in the order the install will
    // start them.
    const auto missing = plan_missing_objects(root(), manifest).missing;
    const std::string first = missing.front(), second = missing[1];
    // The first task in spawn order fails late, a later one at once: the first one's error is reported.
    // Everything else is answered only once the test ends, so tasks are still transferring when the
    // failure is seen: the run can report only if it stops them rather than waiting for them.
    struct Hold {
        // `ended` is initialised from `end`, so it must follow it. The destructor frees the
        // blocked handlers even when an assertion leaves the test early, and does so before the
        // fixture destroys the server.
        std::promise<void> end;
        std::shared_future<void> ended = end.get_future().share();
        ~Hold() { end.set_value(); }
    } hold;
    // The future is captured by value, so each request's copy of the fault waits on its own
    // shared_future and does not depend on `hold` still existing.
    store.set_fault([&, ended = hold.ended](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/store/", 0) != 0) return false;
        if (req.path.find(object_name(first)) != std::string::npos) {
            // Gives the second object's immediate 500 time to arrive first; the 404 must be
            // reported all the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            res.status = 404;
            return true;
        }
        if (req.path.find(object_name(second)) != std::string::npos) {
            res.status = 500;
            return true;
        }
        ended.wait();
        return false;
    });
    InstallApp a(key.public_hex);
    Status r = [&] {
        // The lambda limits the watchdog's life to the run itself.
        Watchdog dog("a failed install that waits for its other transfers");
        return a.run(run_install(a.app, Channel::Live));
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "HTTP status 404 for " + tokenless_object_url(manifest.chunk_store_base, first));

    // Taken before the runtime is joined: a task that outlived the reported failure would add a
    // status, a request or a file between these snapshots and the comparisons below.
    const auto events = a.statuses().size();
    const auto requests = store.requests().size();
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root() / "_cas")) files.insert(e.path().string());
    // Once every task of the run has ended, nothing more can be reported, asked for or written.
    {
        Watchdog dog("transfers still running after the install failed");
        a.runtime.join();
    }
    EXPECT_EQ(a.statuses().size(), events);
    EXPECT_EQ(store.requests().size(), requests);
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(root() / "_cas")) after.insert(e.path().string());
    EXPECT_EQ(after, files);
    // Ten failed attempts and about one transfer per permit, not all 28 others: the queue was dropped.
    const std::size_t permits = download_concurrency(available_processors());
    // Ten is five attempts for each of the two failing objects. With 8 permits the bound is 26.
    // With many permits the cap of 36 applies, still below the 38 requests that draining the whole
    // queue would take.
    EXPECT_LT(store.object_requests(), std::min<std::size_t>(10 + 2 * permits, 36)) << store.object_requests();
}

TEST_F(Faults, StalledManifestReplyTimesOut) {
    publish(many_small_files(1));
    // Shared with the server's thread, which may still be in the handler when the test ends.
    auto release = std::make_shared<std::atomic<bool>>(false);
    store.set_fault([release](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/manifest-latest.json") return false;
        // Holds the reply for at most 200 × 30 ms, about 6 s, and lets go early once the test sets
        // the flag.
        for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        res.status = 204;
        return true;
    });
    ManifestFetchOptions quick;
    quick.watch.window = std::chrono::seconds(1);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(std::nullopt, quick);
    const auto took = std::chrono::steady_clock::now() - t0;
    *release = true;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET " + store.base() + "/manifest-latest.json");
    // Well under the 6 s hold, so a fetch that simply waited for the reply would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(Faults, ManifestFetchRulesForStatusesSignatureTextAndParsing) {
    // Packs the release itself instead of calling publish, because the cases need the exact bytes
    // that get signed.
    auto mf = pack_release(many_small_files(1), work.path(), "1.0.0", store.base() + "/store/", key);
    publish_release(mf, work / "web");
    const std::string bytes = read_file(mf);
    const std::string sig = sign_hex(key, bytes);
    struct Case {
        const char* name;
        std::string manifest, signature;
        int manifest_status;
        std::string error;  // empty: success
    };
    const std::string not_manifest = R"({"hello":1})";
    // The tampered manifest gains only a trailing space, which is still valid JSON, so nothing but
    // the signature over the raw bytes can reject it. The signed non-manifest passes that check
    // and must then fail at parsing.
    const Case cases[] = {
        {"bare signature", bytes, sig, 200, ""},
        {"signature with newline and blanks", bytes, "  " + sig + "\r\n", 200, ""},
        {"manifest status 204 is taken as the file", bytes, sig, 204, "manifest signature verify failed"},
        {"tampered manifest", bytes + " ", sig, 200, "manifest signature verify failed"},
        {"signed but not a manifest", not_manifest, sign_hex(key, not_manifest), 200, "manifest JSON parse failed"},
        {"manifest 500", bytes, sig, 500, "HTTP status 500 for " + store.base() + "/manifest-latest.json"},
    };
    for (const auto& c : cases) {
        store.set_fault([&](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/manifest-latest.json") {
                res.status = c.manifest_status;
                // A 204 reply carries no body, so what the signature is checked against there is
                // not the signed text.
                if (c.manifest_status != 204) res.set_content(c.manifest, "application/json");
                return true;
            }
            if (req.path == "/manifest-latest.json.sig") {
                res.set_content(c.signature, "text/plain");
                return true;
            }
            return false;
        });
        auto r = fetch(std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
            EXPECT_EQ(r->version, "1.0.0");
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST_F(Faults, TokenRidesInTheQueryButNeverInErrors) {
    publish(many_small_files(1));
    CdnToken token{"T0k&=", "/beta store/é", 123};
    auto r = fetch(token);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The token is expected exactly as given, while the path is percent-encoded byte by byte: "/"
    // gives %2F, the space %20, and "é", two bytes in UTF-8, %C3%A9.
    const std::string query = "?token=T0k&=&token_path=%2Fbeta%20store%2F%C3%A9&expires=123";
    auto requests = store.requests();
    // One request for the manifest and one for its signature; both must carry the token.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& sent : requests) EXPECT_EQ("?" + sent.query, query) << sent.path;

    // With the signature gone, the second fetch fails on a request whose real address contains the
    // token, which is where a leak into the error would show.
    fs::remove(work / "web/manifest-latest.json.sig");
    auto missing = fetch(token);
    ASSERT_FALSE(missing.ok());
    // Searches the full error text, not just the top message, so the token may not hide in an
    // underlying cause.
    EXPECT_EQ(missing.error().full().find("T0k"), std::string::npos) << missing.error().full();
    EXPECT_EQ(missing.error().message(), "HTTP status 404 for " + store.base() + "/manifest-latest.json.sig");
    EXPECT_EQ(append_cdn_token(store.base() + "/manifest-latest.json", token), store.base() + "/manifest-latest.json" + query);
}

}  // namespace
}  // namespace velmar::game
