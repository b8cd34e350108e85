#include "launcher/game/root_lock.hpp"

#include <chrono>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";
// How often a waiting run asks again; a lock file offers no wake-up across processes.
constexpr auto kPoll = std::chrono::milliseconds(100);
}  // namespace

asio::awaitable<Result<std::optional<platform::FileLock>>> hold_install_root(fs::path root, Channel channel,
                                                                             RootMissing missing) {
    using Out = Result<std::optional<platform::FileLock>>;
    std::error_code ec;
    const fs::path path = root / std::string(kRootLockName);
    bool told = false;
    for (;;) {
        if (missing == RootMissing::skip && !fs::exists(root, ec)) co_return Out(std::optional<platform::FileLock>());
        // Made on every try: an uninstall in another process may remove the root while this one waits.
        if (missing == RootMissing::create) {
            fs::create_directories(root, ec);
            if (ec)
                co_return Out(file_error(ec).context(fmt::format("create install root {}: {}", root.string(), ec.message())));
        }
        auto held = platform::FileLock::try_acquire(path);
        if (!held.ok()) {
            // The root made above may have been removed again before its lock file could be opened: made
            // again on the next try, at once (nobody holds it).
            if (missing == RootMissing::create && !fs::exists(root, ec)) continue;
            co_return Out(std::move(held).error());
        }
        if (*held) co_return Out(std::move(*held));
        if (!told) {
            log::info(kLog, "install root is in use by another launcher — waiting",
                      {{"target", "game"}, {"channel", std::string(channel_name(channel))}, {"root", root.string()}});
            told = true;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, kPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmar::game
