/*
 * Drives an update from check to restart. A check asks for the minimum version, then for an offer,
 * records the result and emits it; on the boot check an offer also spawns the automatic install.
 * An install claims the status record, looks for the offer afresh, downloads, verifies and
 * installs the package, and then asks for a restart. Both share the status record, whose
 * installing mark makes a check step aside and a second install fail. The check, the install and
 * the loop take their context by value, so its shared pointers stay alive across suspensions.
 */
#include "launcher/updater/flow.hpp"

#include <exception>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "launcher/dispatch/app.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/updater/package.hpp"
#include "launcher/updater/version.hpp"

namespace velmar::updater {

// Jobs handed to run_blocking and the awaited calls are named locals: g++ 12 destroys a capturing
// lambda temporary inside a co_await expression twice.

namespace {

log::Fields fields(std::initializer_list<std::pair<const char*, log::Fields>> items) {
    log::Fields f = log::Fields::object();
    f["target"] = "updater";
    for (auto& [k, v] : items) f[k] = v;
    // Error texts carry outside data (URLs, server replies).
    return log::redact_value(std::move(f));
}

// The minimum version is optional: an absent client, a failed request and an undecodable reply all
// end in one warning and an empty result, and the update check goes on without it. The context can
// be a reference here because the caller awaits this while holding its own copy.
asio::awaitable<std::optional<std::string>> query_min_version(const UpdaterContext& ctx) {
    Result<MinVersionResponse> decoded = Error("no website client");
    if (ctx.fetch_min_version) {
        auto op = ctx.fetch_min_version();
        auto reply = co_await std::move(op);
        decoded = reply ? deserialize_min_version_response(*reply) : Result<MinVersionResponse>(std::move(reply).error());
    }
    if (decoded.ok()) co_return decoded.value().min_version;
    log::warn(kLogModule, "min-version fetch failed", fields({{"error", decoded.error().message()}}));
    co_return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the awaiting coroutine's executor, so the wait suspends the coroutine and
    // holds no thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status> check_for_update(UpdaterContext ctx, bool is_boot) {
    // A check during an install would replace the install's progress in the record with its own
    // result.
    if (update_status_snapshot(*ctx.status).installing) co_return Status{};

    const std::string current = ctx.config->target.current_version;
    auto min_version = co_await query_min_version(ctx);

    auto built = build_updater(*ctx.config);
    if (!built) co_return std::move(built).error();
    auto updater = std::make_shared<Updater>(std::move(built).value());

    auto check_op = updater->check(*ctx.http);
    CheckResult outcome = co_await std::move(check_op);
    // Without a known minimum there is no violation; running 1.2.0 against a minimum of 1.3.0 is
    // one, even when no update is offered.
    const bool violation = min_version && version_lt(current, *min_version);

    if (!outcome) {
        auto text = outcome.error().message();
        auto snap = set_status_check_failed(*ctx.status, text);
        log::warn(kLogModule, "check failed", fields({{"error", text}}));
        emit_update_status(*ctx.desktop, snap);
        co_return Error(fmt::format("update check: {}", text));
    }
    if (!outcome->has_value()) {
        auto snap = set_status_no_update(*ctx.status, violation);
        log::info(kLogModule, "no update", fields({{"current", current}, {"min_violation", violation}}));
        emit_update_status(*ctx.desktop, snap);
        co_return Status{};
    }
    const Offer& offer = **outcome;
    auto snap = set_status_update_available(*ctx.status, offer.version, offer.notes, violation, is_boot);
    log::info(kLogModule, "update available",
              fields({{"current", current}, {"available", offer.version}, {"is_boot", is_boot}, {"min_violation", violation}}));
    emit_update_available(*ctx.desktop, snap);
    emit_update_status(*ctx.desktop, snap);
    // The install runs detached, so the check does not wait for its end. Periodic checks only
    // announce an offer.
    if (is_boot && ctx.spawn) ctx.spawn(auto_install_task(ctx));
    co_return Status{};
}

namespace {

// The failure step: the record shows the failure, the log and the page are told, the caller gets `returned`.
Status install_failed(const UpdaterContext& ctx, const std::string& text, std::string returned) {
    auto snap = set_status_install_failed(*ctx.status, text);
    log::warn(kLogModule, "install failed", fields({{"error", text}}));
    emit_update_status(*ctx.desktop, snap);
    return Error(std::move(returned));
}

// The install once the record shows it running.
asio::awaitable<Status> install_begun(UpdaterContext ctx) {
    auto fail = [&](const std::string& text, std::string returned) { return install_failed(ctx, text, std::move(returned)); };

    auto built = build_updater(*ctx.config);
    if (!built) {
        auto text = built.error().message();
        co_return fail(text, text);
    }
    auto updater = std::make_shared<Updater>(std::move(built).value());

    // The offer is looked up anew, so the URL and the signature used below come from the same,
    // current document.
    auto check_op = updater->check(*ctx.http);
    CheckResult outcome = co_await std::move(check_op);
    if (!outcome) {
        auto text = fmt::format("update check: {}", outcome.error().message());
        co_return fail(text, text);
    }
    // Unlike in a check, no offer is a failure here: the record already shows an install running
    // and has to leave that state.
    if (!outcome->has_value()) co_return fail("no update available", "no update available");
    auto offer = std::make_shared<Offer>(**outcome);

    auto status = ctx.status;
    auto desktop = ctx.desktop;
    auto download_op = updater->download(*ctx.http, *offer, [status, desktop](std::size_t len, std::optional<std::uint64_t> total) {
        emit_update_status(*desktop, apply_progress(*status, len, total));
    });
    auto package = co_await std::move(download_op);
    if (!package) {
        auto text = package.error().message();
        // The record and the log get the bare text, the caller the prefixed one: "timed out" is
        // returned as "install: timed out".
        co_return fail(text, fmt::format("install: {}", text));
    }
    // Shared pointers let the job own the updater, the offer and the package on the blocking pool,
    // and copying the job does not copy the package.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(package).value());

    // Nothing is written anywhere before the signature has verified.
    auto install_job = [updater, offer, bytes, desktop]() -> Status {
        if (auto ok = updater->verify(*bytes, *offer); !ok) return ok;
        return updater->install(*bytes, [desktop](int code) { desktop->exit(code); });
    };
    Status installed = co_await run_blocking(ctx.blocking, std::move(install_job));
    if (!installed) {
        auto text = installed.error().message();
        co_return fail(text, fmt::format("install: {}", text));
    }

    auto snap = set_status_installed(*ctx.status);
    log::info(kLogModule, "update installed; restarting", fields({}));
    emit_update_status(*ctx.desktop, snap);
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> download_and_install_update(UpdaterContext ctx) {
    // A second install would race the first over the same counters and the same executable.
    auto started = try_begin_install(*ctx.status);
    // A refusal does not go through install_failed, which would mark the install that is running
    // as failed.
    if (!started) co_return Error(kInstallRunning);
    emit_update_status(*ctx.desktop, update_status_snapshot(*ctx.status));

    // Whatever a step throws ends this install as a failure: a record left "installing" would refuse
    // every later install.
    std::optional<Status> installed;
    std::string thrown = "unknown error";
    try {
        installed = co_await install_begun(ctx);
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
    }
    // Empty only when a step threw. An error that a step returned has already been recorded by
    // install_failed, and recording it here again would emit it twice.
    if (!installed) {
        const std::string text = fmt::format("unexpected error: {}", thrown);
        co_return install_failed(ctx, text, fmt::format("install: {}", text));
    }
    if (*installed) ctx.desktop->restart();
    co_return std::move(*installed);
}

asio::awaitable<void> auto_install_task(UpdaterContext ctx) {
    auto result = co_await download_and_install_update(ctx);
    if (!result) log::warn(kLogModule, "auto-install failed", fields({{"error", result.error().message()}}));
}

asio::awaitable<void> update_check_loop(UpdaterContext ctx) {
#ifndef _WIN32
    // An install killed before its rename left its temporary beside the executable.
    if (ctx.config && !ctx.config->self_path.empty()) {
        // The sweep is awaited before the boot check, which is what starts the automatic install,
        // so it cannot remove the temporary of that install.
        auto sweep = [self = ctx.config->self_path] { return remove_replace_leftovers(self); };
        const std::size_t removed = co_await run_blocking(ctx.blocking, std::move(sweep));
        if (removed > 0)
            log::info(kLogModule, "removed what an interrupted update install left", fields({{"count", removed}}));
    }
#endif
    co_await sleep_for(ctx.first_check_delay);
    if (auto r = co_await check_for_update(ctx, true); !r)
        log::warn(kLogModule, "boot check failed", fields({{"error", r.error().message()}}));
    for (;;) {
        // The wait starts when the last check has ended: with a period of 7200 s, a check that
        // takes 10 s puts the next start 7210 s after its own. A returned error is logged and the
        // loop goes on.
        co_await sleep_for(ctx.check_period);
        if (auto r = co_await check_for_update(ctx, false); !r)
            log::warn(kLogModule, "periodic check failed", fields({{"error", r.error().message()}}));
    }
}

void start_update_check_loop(UpdaterContext ctx) {
    // The function is copied out first, because the call below moves ctx, and ctx.spawn with it,
    // before the function runs. With no function set, no checker starts.
    auto spawn = ctx.spawn;
    if (spawn) spawn(update_check_loop(std::move(ctx)));
}

}  // namespace velmar::updater
