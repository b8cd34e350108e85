#pragma once
// The page's end of window.velmarHost: one bridge per page, published on the page's web channel.
// Every call passes the context's access table first; built-in operations ("window.minimize") are
// carried out here, the launcher's own commands go to the command table.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/shell/kept_events.hpp"

class QWebEnginePage;

namespace velmar::shell {

struct ShellApp;

// The bytes of a call made with binary arguments (standard base64, as the page's btoa writes it); none
// when the text is not base64.
std::optional<std::string> decode_bytes_payload(const QString& bytes_base64);

class HostBridge final : public QObject {
    Q_OBJECT
public:
    HostBridge(ShellApp& shell, QWebEnginePage* page, QString window_label, QObject* parent = nullptr);
    // The page knows its events by the signal `event` below; QObject's own event() stays beside it.
    using QObject::event;

    QWebEnginePage* page() const { return page_; }
    const QString& window_label() const { return label_; }
    // Sends an event to this page (main thread only). An event with a state slot (event_slot) that the page
    // does not listen to yet is kept, the latest of its slot, and follows the answer to the page's listen.
    void deliver_event(const QString& name, const QString& payload_json, const std::optional<std::string>& slot,
                       std::uint64_t sequence);
    // The events kept for this page now (tests).
    std::size_t kept_count() const { return kept_.size(); }

    // A call's address: the page document that made it (a reloaded page numbers its calls from 1
    // again, so an answer for the document before must not reach it) and its number there.
    struct CallId {
        QString document;
        int id = 0;
    };

public Q_SLOTS:
    void invoke(const QString& document, int id, const QString& command, const QString& args_json);
    void invokeBytes(const QString& document, int id, const QString& command, const QString& bytes_base64);

Q_SIGNALS:
    void reply(const QString& document, int id, bool ok, const QString& text);
    void event(const QString& name, const QString& payload_json);

private:
    void dispatch(const CallId& call, const std::string& command, bool is_bytes, std::string data);
    void operation(const CallId& call, const std::string& command, const nlohmann::json& args);
    void answer(const CallId& call, bool ok, const std::string& json_text);
    void resolve(const CallId& call, const nlohmann::ordered_json& value);
    void reject(const CallId& call, const std::string& text);
    bool local_page() const;
    // A call from a document other than the last one: the page was loaded again. Its listeners start
    // afresh, and it gets the state events sent so far as if it had missed them.
    void note_document(const QString& document);
    bool listening(const std::string& name) const;

    ShellApp& shell_;
    QPointer<QWebEnginePage> page_;
    QString label_;
    std::int64_t next_listener_ = 1;
    QString document_;
    std::map<std::string, std::set<std::int64_t>> listeners_;  // event name -> listener ids of the document
    KeptEvents kept_;
};

}  // namespace velmar::shell
