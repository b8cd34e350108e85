/*
 * Turns version text into a SemVer, assembles the launcher's context and answers page requests
 * from it. The version parse is the one step by which generate_context returns an error.
 * build_context_on_thread runs a builder handed in by the caller on a pthread and carries its
 * result back through a ThreadJob on the caller's stack. Once built, the context is only read by
 * serve, which makes a new policy for each HTML answer.
 */
#include "launcher/config/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <fmt/format.h>

namespace velmar::config {
namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
Result<std::uint64_t> numeric(std::string_view s, std::string_view what) {
    if (s.empty()) return Error(std::string(what) + " is empty");
    if (s.size() > 1 && s.front() == '0') return Error(std::string(what) + " has a leading zero");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return Error(std::string(what) + " is not a number");
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161, the digit 5
        // gives UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return Error(std::string(what) + " is too large");
        v = v * 10 + d;
    }
    return v;
}

// Checks a dot-separated list of identifiers made of ASCII letters, digits and hyphens. The flag
// adds the pre-release rule: "rc.01" fails with it, while build metadata "01" passes without it.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        // A missing dot gives npos, clamped to the end of s so the last part also ends the loop.
        // After a trailing dot, start equals s.size() and the part is empty, which is refused.
        const auto end = std::min(s.find('.', start), s.size());
        const auto part = s.substr(start, end - start);
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        if (numeric_no_leading_zero && all_digits && part.size() > 1 && part.front() == '0') return false;
        if (end == s.size()) return true;
        start = end + 1;
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    const auto fail = [&](std::string why) {
        return Error("invalid semantic version " + std::string(text) + ": " + why);
    };
    std::string_view core = text;
    SemVer v;
    // Build metadata is cut off first because it may contain hyphens: "1.2.3-rc.1+a-b" gives build
    // "a-b" and pre "rc.1". Cutting at the first "-" beforehand would misread "1.2.3+a-b".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(v.build, false)) return fail("bad build metadata");
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(v.pre, true)) return fail("bad pre-release");
    }
    std::string_view parts[3];
    std::size_t n = 0, start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        if (n == 3) return fail("more than three numbers");
        parts[n++] = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n != 3) return fail("expected MAJOR.MINOR.PATCH");
    const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto num = numeric(parts[i], names[i]);
        if (!num) return fail(num.error().message());
        *fields[i] = *num;
    }
    return v;
}

std::optional<Response> AppContext::serve(std::string_view request_path) const {
    if (!assets) return std::nullopt;
    auto asset = assets->lookup(request_path);
    if (!asset) return std::nullopt;
    Response r{asset->key, asset->mime, std::move(asset->bytes), {}};
    // Decided by the key that answered, not by the requested path, so a request that fell back to
    // "/index.html" is still served as a page.
    if (is_html_path(r.key)) {
        // The view points into r.bytes, which must stay unchanged until serve_page returns its own
        // buffer.
        auto page = serve_page(std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()),
                               assets->hashes_for(r.key), config.content_security_policy);
        r.bytes = std::move(page.html);
        r.policy = std::move(page.policy);
    }
    return r;
}

Result<AppContext> generate_context(AssetTable assets, std::optional<Icon> default_window_icon,
                                    std::string_view version_text) {
    auto version = parse_semver(version_text);
    if (!version) return std::move(version).error();

    AppContext ctx;
    ctx.config.version = std::string(version_text);
    // main_window() takes the front of this list, so it must never be empty.
    ctx.config.windows = {WindowConfig{}};
    ctx.config.updater = built_in_updater_settings();
    ctx.package = PackageInfo{std::string(kProductName), std::move(*version), std::string(kProductName),
                              fmt::format("{} desktop launcher", kProductName), "velmar-launcher"};
    ctx.default_window_icon = std::move(default_window_icon);
    ctx.access = AccessTable::resolved();
    ctx.assets = std::make_unique<const AssetTable>(std::move(assets));
    return ctx;
}

Result<AppContext> generate_context(AssetTable assets, std::optional<Icon> default_window_icon) {
    return generate_context(std::move(assets), std::move(default_window_icon), VELMAR_LAUNCHER_VERSION);
}

namespace {

// Shared by the two threads without a lock: the starter fills it before pthread_create and reads
// the result only after pthread_join.
struct ThreadJob {
    std::function<Result<AppContext>()> body;
    Result<AppContext> result;
};

// No exception may leave a thread's start routine, or the process terminates, so failures become
// an Error in the job. bad_alloc is caught ahead of its base std::exception and aborts, since
// building an Error could itself need memory.
void* context_thread(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        job->result = job->body();
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory while building the application context\n", stderr);
        std::abort();
    } catch (const std::exception& e) {
        job->result = Error(e.what());
    } catch (...) {
        job->result = Error("unknown exception");
    }
    return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(std::function<Result<AppContext>()> context_thread_main) {
    ThreadJob job{std::move(context_thread_main), Error("no result")};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread{};
    // pthread calls return their error code instead of setting errno, so rc keeps the first
    // failure for strerror. The attributes can be destroyed either way; a started thread no longer
    // needs them.
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
    pthread_setname_np(thread, "app-context");
    // The thread writes into job, a local of this function, so the join must come before any read
    // of the result and before any return.
    pthread_join(thread, nullptr);
    if (!job.result) return std::move(job.result).context("the generated application context failed during its creation");
    return std::move(job.result);
}

}  // namespace velmar::config
