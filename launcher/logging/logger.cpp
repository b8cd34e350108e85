#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/logging/plain_copy.hpp"
#include "launcher/platform/folders.hpp"

namespace velmar::log {

using SysClock = std::chrono::system_clock;

namespace {

std::string day_text(SysClock::time_point t) {
    auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string timestamp_text(SysClock::time_point t) {
    auto us = std::chrono::floor<std::chrono::microseconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(us);
    std::chrono::hh_mm_ss hms(us - day);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d.%06dZ", day_text(t).c_str(), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return buf;
}

std::string dump(const Fields& j) { return j.dump(-1, ' ', false, Fields::error_handler_t::replace); }

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

Result<std::filesystem::path> log_dir() {
    auto base = platform::local_data_dir();
    std::filesystem::path root = base.ok() ? std::move(base).value() : VELMAR_TRY(platform::private_temp_dir());
    return root / "Velmar" / "logs";
}

std::string log_file_name(SysClock::time_point t) { return "launcher.log." + day_text(t); }

// ---- the logger --------------------------------------------------------------------------

class Logger {
public:
    explicit Logger(LogOptions o)
        : dir_(o.dir ? Result<std::filesystem::path>(*o.dir) : log_dir()),
          clock_(o.clock ? std::move(o.clock) : [] { return SysClock::now(); }),
          capacity_(o.queue_capacity),
          paused_(o.start_paused) {
        set_filter(o.filter ? std::move(*o.filter) : filter_from_env());
        // Before the file is opened: with standard output closed, the file would get its number.
        if (o.stdout_copy) plain_ = std::make_unique<PlainCopy>(o.stdout_capacity);
        std::error_code ec;
        if (dir_) std::filesystem::create_directories(*dir_, ec);  // a failure shows as a file that cannot be opened
        open_day(clock_());
        writer_ = std::thread([this] { run(); });
    }

    void set_filter(Filter f) {
        max_level_.store(f.max_level(), std::memory_order_relaxed);
        filter_.store(std::make_shared<const Filter>(std::move(f)));
    }
    std::string filter_text() const { return filter_.load()->text(); }

    bool enabled(Level level, std::string_view module) const {
        if (static_cast<int>(level) > max_level_.load(std::memory_order_relaxed)) return false;
        return filter_.load()->enabled(level, module);
    }

    void event(Level level, std::string_view module, std::string_view message, const Fields& fields) {
        if (!enabled(level, module)) return;
        auto now = clock_();
        auto ts = timestamp_text(now);
        // The file's JSON and the plain copy both get valid UTF-8 (a website's Latin-1 body, a path).
        Fields f = Fields::object();
        f["message"] = utf8_lossy(message);
        if (fields.is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it) {
                if (it.key() == "message") continue;
                if (it.value().is_string()) f[utf8_lossy(it.key())] = utf8_lossy(it.value().get_ref<const std::string&>());
                else f[utf8_lossy(it.key())] = it.value();
            }
        Fields line = Fields::object();
        line["timestamp"] = ts;
        line["level"] = std::string(level_name(level));
        line["fields"] = f;
        line["target"] = std::string(module);
        std::string text = dump(line);
        text.push_back('\n');

        if (plain_) plain_->push(plain_line(ts, level, module, message, f), ts);

        std::lock_guard lk(m_);
        if (stopped_ || queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(text));
        ++enqueued_;
        wake_.notify_one();
    }

    // The file's lines, then those of the plain copy that standard output takes without waiting for
    // its reader.
    void flush() {
        {
            std::unique_lock lk(m_);
            auto target = enqueued_;
            done_.wait(lk, [&] { return written_ >= target || (stopped_ && !writer_running_); });
        }
        if (plain_) plain_->flush();
    }

    // As flush(), but returns at once while the writer is held paused (nothing would be written).
    void flush_if_running() {
        std::unique_lock lk(m_);
        auto target = enqueued_;
        done_.wait(lk, [&] { return paused_ || written_ >= target || (stopped_ && !writer_running_); });
    }

    void resume() {
        std::lock_guard lk(m_);
        paused_ = false;
        wake_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lk(m_);
            if (stopped_) return;
            stopped_ = true;
            paused_ = false;
            wake_.notify_one();
        }
        if (writer_.joinable()) writer_.join();
        fd_.reset();
        if (plain_) plain_->stop(timestamp_text(clock_()));
    }

    std::size_t dropped() const {
        std::lock_guard lk(m_);
        return dropped_;
    }
    std::size_t stdout_dropped() const { return plain_ ? plain_->dropped() : 0; }
    // Why no file takes the lines, when there is no folder for them.
    const Result<std::filesystem::path>& folder() const { return dir_; }

private:
    static std::string plain_line(const std::string& ts, Level level, std::string_view module, std::string_view message,
                                  const Fields& f) {
        std::string out = ts;
        std::string_view name = level_name(level);
        out.append(name.size() < 5 ? 6 - name.size() : 1, ' ');
        out.append(name).append(" ").append(module).append(": ").append(message);
        for (auto it = f.begin(); it != f.end(); ++it) {
            if (it.key() == "message") continue;
            out.append(" ").append(it.key()).append("=");
            out.append(it.value().is_string() ? it.value().get_ref<const std::string&>() : dump(it.value()));
        }
        out.push_back('\n');
        return out;
    }

    // Only a regular file takes lines: a pipe named like the day's file would hold the writer until
    // something reads it, and a link there would take them into whatever file it names.
    // `then` says where the lines go instead, for standard error.
    UniqueFd open_log(const std::filesystem::path& path, std::string_view then) {
        UniqueFd fd;
        struct stat st {};
        if (int err = open_regular(path, fd, &st, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW)) {
            say_not_opened(path, err, then);
            return fd;
        }
        if (path == not_opened_) not_opened_.clear();  // said again should it fail once more
        // A run killed inside a line left it without its end: the next line starts on a line of its own,
        // or it would be glued to the cut one and lost with it.
        char last = '\n';
        if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
        line_cut_ = last != '\n';
        return fd;
    }

    // The file is the only record: when it cannot take the lines, standard error says so, once for each
    // name (the writer tries again at every batch), without waiting for whoever reads it.
    void say_not_opened(const std::filesystem::path& path, int err, std::string_view then) {
        if (path == not_opened_) return;
        not_opened_ = path;
        write_standard_error("velmar-launcher: the log file " + path.string() + " cannot be opened (" +
                             file_error_text(err) + "): " + std::string(then) + "\n");
    }

    // Writer-thread state below.
    void open_day(SysClock::time_point now) {
        auto day = std::chrono::floor<std::chrono::days>(now);
        next_day_ = day + std::chrono::days(1);
        if (!dir_) return;
        auto path = *dir_ / log_file_name(now);
        const std::string then = fd_ ? "the lines go on into " + path_.string() : "no line is kept until it can be";
        UniqueFd fd = open_log(path, then);
        if (fd || !fd_) {
            fd_ = std::move(fd);
            path_ = path;
        }
        // When the new day's file cannot be opened the old one keeps the lines until the next day.
    }

    // The file may have been deleted or renamed under us (a log wipe): write to the name again.
    void reopen_if_moved() {
        struct stat by_name {}, by_fd {};
        if (::stat(path_.c_str(), &by_name) == 0 && ::fstat(fd_.get(), &by_fd) == 0 && by_name.st_ino == by_fd.st_ino &&
            by_name.st_dev == by_fd.st_dev)
            return;
        UniqueFd fd = open_log(path_, "the lines go on into the file that had that name");
        if (!fd) return;  // keep the old descriptor rather than lose the lines
        fd_ = std::move(fd);
    }

    void write_batch(const std::deque<std::string>& batch) {
        auto now = clock_();
        if (!fd_ || now >= next_day_) open_day(now);
        else reopen_if_moved();
        if (!fd_) return;
        std::string buf;
        if (line_cut_) buf.push_back('\n');
        for (const auto& line : batch) buf += line;
        const char* p = buf.data();
        std::size_t left = buf.size();
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full disk may have taken part of a line.
                line_cut_ = left != buf.size() || line_cut_;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        line_cut_ = false;
    }

    void run() {
        std::deque<std::string> batch;
        std::unique_lock lk(m_);
        writer_running_ = true;
        for (;;) {
            wake_.wait(lk, [&] { return stopped_ || (!paused_ && !queue_.empty()); });
            if (queue_.empty()) break;  // stopped and drained
            batch.swap(queue_);
            lk.unlock();
            // A line stamped just before midnight may land in the next day's file: the file follows
            // the moment of writing.
            write_batch(batch);
            auto n = batch.size();
            batch.clear();
            lk.lock();
            written_ += n;
            done_.notify_all();
        }
        writer_running_ = false;
        done_.notify_all();
    }

    const Result<std::filesystem::path> dir_;
    const std::function<SysClock::time_point()> clock_;
    const std::size_t capacity_;
    std::unique_ptr<PlainCopy> plain_;

    std::atomic<std::shared_ptr<const Filter>> filter_;
    std::atomic<int> max_level_{0};

    mutable std::mutex m_;
    std::condition_variable wake_, done_;
    std::deque<std::string> queue_;
    bool paused_;
    bool stopped_ = false;
    bool writer_running_ = false;
    std::uint64_t enqueued_ = 0, written_ = 0;
    std::size_t dropped_ = 0;
    std::thread writer_;

    UniqueFd fd_;
    std::filesystem::path path_;
    SysClock::time_point next_day_{};
    std::filesystem::path not_opened_;  // the last file said on standard error not to take the lines
    bool line_cut_ = false;  // the file's last line has no end yet
};

// ---- process-wide installation -----------------------------------------------------------

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_handle_filled{false};
std::mutex g_install;
}  // namespace

bool enabled(Level level, std::string_view module) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l && l->enabled(level, module);
}

void event(Level level, std::string_view module, std::string_view message, Fields fields) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l) return;
    try {
        l->event(level, module, message, fields);
    } catch (...) {
        // Logging never takes the caller down.
    }
}

void flush_queued() {
    if (Logger* l = g_logger.load(std::memory_order_acquire)) l->flush_if_running();
}

bool FilterHandle::installed() const { return g_handle_filled.load(); }

Status FilterHandle::replace(Filter filter) const {
    Logger* l = g_logger.load(std::memory_order_acquire);
    if (!l) return Error("the logger this filter belongs to no longer exists");
    l->set_filter(std::move(filter));
    return {};
}

const FilterHandle& log_filter_handle() {
    static const FilterHandle handle;
    return handle;
}

std::string current_filter_text() {
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l ? l->filter_text() : std::string();
}

LogGuard init_logging(LogOptions options) {
    std::lock_guard lk(g_install);
    if (g_logger.load()) return LogGuard();
    // Kept after its guard is dropped: a thread may still be inside event() with it.
    auto* logger = new Logger(std::move(options));
    g_logger.store(logger, std::memory_order_release);
    // The desktop loop may end the process with exit() while the guard is still held: write out
    // what is queued then.
    static const bool at_exit = [] {
        std::atexit([] {
            if (Logger* l = g_logger.load(std::memory_order_acquire)) {
                l->resume();
                l->flush();
            }
        });
        return true;
    }();
    (void)at_exit;
    g_handle_filled.store(true);
    // Said where it can still be read: on standard output, when the plain copy goes there.
    if (!logger->folder()) {
        logger->event(Level::Warn, "velmar_launcher_lib::logging",
                      "log folder not available — no log file is written", {{"error", logger->folder().error().full()}});
    }
    return LogGuard(logger);
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        this->~LogGuard();
        logger_ = std::exchange(other.logger_, nullptr);
    }
    return *this;
}

LogGuard::~LogGuard() {
    if (!logger_) return;
    {
        std::lock_guard lk(g_install);
        Logger* expected = logger_;
        g_logger.compare_exchange_strong(expected, nullptr);
    }
    logger_->stop();
    logger_ = nullptr;
}

void LogGuard::flush() {
    if (logger_) logger_->flush();
}

void LogGuard::resume_writer() {
    if (logger_) logger_->resume();
}

std::size_t LogGuard::dropped() const { return logger_ ? logger_->dropped() : 0; }

std::size_t LogGuard::stdout_dropped() const { return logger_ ? logger_->stdout_dropped() : 0; }

}  // namespace velmar::log
