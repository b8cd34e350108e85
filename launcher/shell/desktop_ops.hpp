#pragma once
// The desktop services behind the page's framework operations and the core's Desktop interface:
// events to every page, the system URL handler, notifications and the folder picker.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/dispatch/app.hpp"

class QUrl;
class QWidget;

namespace velmar::shell {

struct ShellApp;

class HostBridge;

// Sends an event to every page, or to that one page only (main thread only). A state event (event_slot) is
// also kept: for a page that is not listening yet, and for one loaded later.
void emit_to_pages(ShellApp& shell, std::string_view event, const nlohmann::ordered_json& payload,
                   HostBridge* only = nullptr);

// Hands a URL to the system's default handler.
Status open_url_in_system(const std::string& url);

// The program that opens url, and its arguments (the address last), chosen as the desktop toolkit chooses:
// xdg-open; else, for a web address, $DEFAULT_BROWSER or $BROWSER (one program, looked up on PATH); else
// the desktop's own opener (kde-open5 or kfmclient exec under KDE, gnome-open under GNOME); else a known
// browser. None when nothing is found.
struct SystemOpener {
    std::string program;
    std::vector<std::string> args;
};
std::optional<SystemOpener> system_opener_for(const QUrl& url);

// org.freedesktop.Notifications on the session bus; a failure is logged, never returned.
void send_notification(const std::string& title, const std::string& body);

// The page's file or folder picker ({directory, multiple, title}); done gets a path text, a list of
// paths when multiple is set, or null when cancelled.
void open_dialog(QWidget* parent, const nlohmann::json& options, std::function<void(nlohmann::ordered_json)> done);

// The core's desktop, carried out on the main thread.
class QtDesktop final : public Desktop {
public:
    // Made on the main thread: calls queued from workers run in its context.
    explicit QtDesktop(ShellApp& shell);
    ~QtDesktop() override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void window_show() override;
    void window_hide() override;
    void window_unminimize() override;
    void window_focus() override;
    void window_set_size(int width, int height) override;
    void window_center() override;
    Status open_url(const std::string& url) override;
    Status open_path(const std::filesystem::path& path) override;
    void notify(const std::string& title, const std::string& body) override;
    void exit(int code) override;
    void restart() override;

private:
    template <class F>
    void on_main(F f);

    ShellApp& shell_;
    // Queued calls go to this object: when the desktop goes, Qt drops the ones still pending
    // instead of running them on a shell that is gone.
    QObject* context_;
};

// Ends the process with code after writing out the log (the event loop's end, tray quit, restart).
[[noreturn]] void exit_process(int code);
// Replaces this process with program (after a self-update); returns only when that failed.
void restart_process(const std::string& program, const std::vector<std::string>& args);
// What exit_process does first (run sets it: write out the log).
void set_before_exit(std::function<void()> flush);
// Runs that now (before an end that is not exit_process's).
void flush_before_exit();

}  // namespace velmar::shell
