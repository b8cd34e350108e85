/*
 * Answers the calls a page makes over its web channel and sends events to that page. A call is
 * decoded, checked against the access table, then carried out here as a built-in operation or
 * passed to the command table, whose answer may come from another thread and is brought back to
 * the main thread before it leaves as the reply signal. State events the page does not listen to
 * yet are kept until it subscribes. The document identifier in each call shows when the page was
 * loaded again, which resets listeners and kept events before that call runs.
 */
#include "launcher/shell/host_bridge.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QWebEnginePage>
#include <QWindow>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/operation_args.hpp"
#include "launcher/shell/scheme.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::shell {
namespace {

// A refusal's text as the page gets it: one JSON string, valid UTF-8 whatever the bytes were (a website's
// Latin-1 error page, a cut character that the JSON reader quoted).
std::string error_json(std::string_view text) { return nlohmann::json(utf8_lossy(text)).dump(); }

// A command's answer as the page gets it; never throws, so every call is answered.
std::pair<bool, std::string> reply_text(const CommandResult& r) {
    try {
        if (r.ok()) return {true, dump_json(*r)};
        return {false, error_json(r.error().message())};
    } catch (const std::exception& e) {
        log::error("velmar_launcher_lib::shell", "a command's answer could not be encoded",
                   log::target_fields("shell", {{"error", utf8_lossy(e.what())}}));
        return {false, error_json("the answer could not be encoded")};
    }
}

}  // namespace

HostBridge::HostBridge(ShellApp& shell, QWebEnginePage* page, QString window_label, QObject* parent)
    : QObject(parent), shell_(shell), page_(page), label_(std::move(window_label)) {}

// A page already deleted leaves page_ null and counts as not local. The URL is read at each call,
// since the page may have moved on after the bridge was made.
bool HostBridge::local_page() const { return page_ && is_app_origin(page_->url()); }

void HostBridge::invoke(const QString& document, int id, const QString& command, const QString& args_json) {
    dispatch({document, id}, command.toStdString(), false, args_json.toStdString());
}

std::optional<std::string> decode_bytes_payload(const QString& bytes_base64) {
    // With this option a character outside the alphabet fails the whole decoding. The default
    // would skip it and yield other bytes than the page sent.
    auto decoded = QByteArray::fromBase64Encoding(bytes_base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded.toStdString();
}

void HostBridge::invokeBytes(const QString& document, int id, const QString& command, const QString& bytes_base64) {
    auto decoded = decode_bytes_payload(bytes_base64);
    if (!decoded) {
        reject({document, id}, "invalid bytes payload for command " + command.toStdString());
        return;
    }
    dispatch({document, id}, command.toStdString(), true, std::move(*decoded));
}

void HostBridge::dispatch(const CallId& id, const std::string& command, bool is_bytes, std::string data) {
    nlohmann::json args = nlohmann::json::object();
    std::vector<std::string> duplicate_keys;
    if (!is_bytes) {
        auto read = read_json_noting_duplicates(data);
        if (!read.ok()) {
            reject(id, "invalid args for command " + command + ": " + read.error.message);
            return;
        }
        args = std::move(*read.value);
        duplicate_keys = std::move(read.duplicate_keys);
    }
    // Every call passes the access table: built-in operations by their grants, the launcher's own
    // commands only for the embedded page.
    const config::Caller caller{label_.toStdString(), label_.toStdString(), local_page()};
    if (Status allowed = shell_.context->access.check(command, caller); !allowed) {
        log::warn("velmar_launcher_lib::shell", "call refused by the access table",
                  log::target_fields("shell", {{"command", command}, {"url", page_ ? page_->url().toString().toStdString() : ""}}));
        reject(id, allowed.error().message());
        return;
    }
    // This has to come before the call runs: the first event.listen of a new document would
    // otherwise have its listener wiped by the reset. Refused calls return earlier and so reset
    // nothing.
    note_document(id.document);
    if (shell_.context->access.is_builtin(command)) {
        operation(id, command, args);
        return;
    }
    // The page shows its sign-in screen on its own and no event says so: what was kept of the sign-in
    // before (an outage seen while signed in, the last sign-in) is no longer the state.
    if (command == "auth_logout") shell_.state_events.drop("auth");
    CommandPayload payload = is_bytes ? CommandPayload::from_bytes(std::move(data)) : CommandPayload::from_json(std::move(args), std::move(duplicate_keys));
    // A command can outlive the page that called it. The pointer turns null when the bridge is
    // deleted with its page, and it is tested in the queued call below, on the main thread.
    QPointer<HostBridge> self(this);
    bool handled = shell_.commands.invoke(shell_.app, command, std::move(payload), [self, id](CommandResult r) {
        // Task commands answer from a worker thread: the reply crosses to the main thread.
        auto [ok, text] = reply_text(r);
        if (!QCoreApplication::instance()) return;  // the process is ending
        // Queued even when the handler answers at once, so a command's reply leaves from the event
        // loop and not from inside the page's invoke call. The text was already encoded on the
        // answering thread.
        QMetaObject::invokeMethod(
            qApp, [self, id, ok = ok, text = std::move(text)] {
                if (self) self->answer(id, ok, text);
            },
            Qt::QueuedConnection);
    });
    if (!handled) reject(id, command_not_found_text(command));
}

// A name whose last listener was removed stays in the map with an empty set, so finding the key is
// not enough.
bool HostBridge::listening(const std::string& name) const {
    auto it = listeners_.find(name);
    return it != listeners_.end() && !it->second.empty();
}

void HostBridge::deliver_event(const QString& name, const QString& payload_json, const std::optional<std::string>& slot,
                               std::uint64_t sequence) {
    const std::string event_name = name.toStdString();
    // Listening is judged by event name, keeping by slot. If the page listens to auth:ready only,
    // an auth:error is kept under "auth"; an auth:ready sent later goes out at once and removes
    // it, so a later listen for auth:error gets nothing outdated.
    if (slot && !listening(event_name)) {
        // Only a kept payload is trimmed; a listening page gets the text whole.
        kept_.keep(*slot, {sequence, event_name, kept_payload_text(payload_json.toStdString())});
        return;
    }
    // What the page gets now is newer than what was kept for the slot.
    if (slot) kept_.drop(*slot);
    Q_EMIT event(name, payload_json);
}

void HostBridge::note_document(const QString& document) {
    if (document == document_) return;
    document_ = document;
    listeners_.clear();
    kept_.clear();
    // Without a session the user counts as signed out. The mutex is held just for this read and is
    // free again before the loop.
    bool signed_in = false;
    if (shell_.app.state && shell_.app.state->session) {
        auto& session = *shell_.app.state->session;
        std::lock_guard lock(session.mutex);
        signed_in = session.value.user.has_value();
    }
    // in_order returns copies, so the shell's own store stays filled for other pages and for the
    // next reload.
    for (auto& [slot, kept] : shell_.state_events.in_order()) {
        if (slot == "auth" && !sign_in_still_holds(kept.name, signed_in)) continue;
        kept_.keep(slot, kept);
    }
}

void HostBridge::answer(const CallId& call, bool ok, const std::string& json_text) {
    Q_EMIT reply(call.document, call.id, ok, QString::fromStdString(json_text));
}

// Wraps the value as a successful command result, so built-in operations are encoded just as
// commands are, and a value that cannot be encoded becomes a rejection.
void HostBridge::resolve(const CallId& call, const nlohmann::ordered_json& value) {
    auto [ok, text] = reply_text(CommandResult(value));
    answer(call, ok, text);
}

void HostBridge::reject(const CallId& call, const std::string& text) { answer(call, false, error_json(text)); }

void HostBridge::operation(const CallId& id, const std::string& command, const nlohmann::json& args) {
    const std::string& op = command;
    log::debug("velmar_launcher_lib::shell", "page operation", log::target_fields("shell", {{"command", command}}));
    MainWindow* window = shell_.window(label_.toStdString());
    // With no window the action is skipped and the page still gets null, not an error.
    auto on_window = [&](auto&& action) {
        if (window) action(*window);
        resolve(id, nullptr);
    };
    if (op == "window.minimize") return on_window([](MainWindow& w) { w.showMinimized(); });
    if (op == "window.toggle_maximize") return on_window([](MainWindow& w) { w.toggle_maximize(); });
    if (op == "window.maximize") return on_window([](MainWindow& w) { w.showMaximized(); });
    // showNormal would also bring back a minimized window, so it is called only when there is a
    // maximized state to undo.
    if (op == "window.unmaximize") return on_window([](MainWindow& w) { if (w.isMaximized()) w.showNormal(); });
    if (op == "window.close") return on_window([](MainWindow& w) { w.close(); });
    if (op == "window.hide") return on_window([](MainWindow& w) { w.hide(); });
    if (op == "window.show") return on_window([](MainWindow& w) { w.show(); });
    if (op == "window.set_title")
        return on_window([&](MainWindow& w) { w.setWindowTitle(QString::fromStdString(text_arg(args, "value"))); });
    if (op == "window.start_dragging")
        return on_window([](MainWindow& w) {
            // The handle is null until the widget has a native window. The drag itself is left to
            // the window system, because a frameless window has no system title bar to pull.
            if (w.windowHandle()) w.windowHandle()->startSystemMove();
        });
    if (op == "window.is_focused") return resolve(id, window && window->isActiveWindow());
    if (op == "event.listen") {
        const std::string name = text_arg(args, "event");
        // The counter is not reset with the document, so an id from an earlier document cannot
        // match a listener of the current one.
        const std::int64_t listener = next_listener_++;
        listeners_[name].insert(listener);
        resolve(id, listener);
        // After the answer, so the page's listener is in place for them.
        for (KeptEvent& kept : kept_.take(name))
            Q_EMIT event(QString::fromStdString(kept.name), QString::fromStdString(kept.payload));
        return;
    }
    if (op == "event.unlisten") {
        auto it = listeners_.find(text_arg(args, "event"));
        // An unknown name, an unknown id or a missing one changes nothing and is still answered
        // with null, so a page may unlisten twice.
        if (it != listeners_.end() && args.contains("eventId") && args["eventId"].is_number_integer())
            it->second.erase(args["eventId"].get<std::int64_t>());
        return resolve(id, nullptr);
    }
    if (op == "event.emit") {
        std::string name = text_arg(args, "event");
        if (name.empty()) return reject(id, "invalid args `event` for command " + command + ": missing event name");
        // No single bridge is named, so the event goes to every page, the sender included.
        emit_to_pages(shell_, name, emit_payload(args));
        return resolve(id, nullptr);
    }
    // The user is not asked: this and the next operation give fixed answers.
    if (op == "notification.is_permission_granted") return resolve(id, true);
    if (op == "notification.request_permission") return resolve(id, "granted");
    if (op == "notification.notify") {
        const nlohmann::json& options = options_arg(args);
        // No failure comes back from this call, so null does not tell the page that a notification
        // was shown.
        send_notification(text_arg(options, "title"), text_arg(options, "body"));
        return resolve(id, nullptr);
    }
    if (op == "opener.open_url") {
        std::string url = text_arg(args, "url");
        // The access check in dispatch sees the command and the caller but not the arguments, so
        // the address needs this check of its own.
        if (Status in_scope = shell_.context->access.check_open_url(url); !in_scope)
            return reject(id, in_scope.error().message());
        Status opened = open_url_in_system(url);
        if (!opened) return reject(id, opened.error().message());
        return resolve(id, nullptr);
    }
    if (op == "dialog.open") {
        const nlohmann::json options = options_arg(args);
        QPointer<HostBridge> self(this);
        // The answer is sent when the picker is done, by which time the page and its bridge may
        // have been replaced.
        open_dialog(window, options, [self, id](nlohmann::ordered_json picked) {
            if (self) self->resolve(id, picked);
        });
        return;
    }
    // Reached by a name the table counts as built-in but no branch above handles; without it that
    // call would stay unanswered.
    reject(id, "the operation " + command + " is not available in this launcher");
}

}  // namespace velmar::shell
