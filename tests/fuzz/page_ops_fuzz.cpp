// The page bridge's built-in operations, up to where they hand over to the window, the bus or the
// system: the access table's answer for a caller, the arguments as the operations read them, an
// emitted event's payload as it is sent and kept, the URL opener's scope, and the bytes of a call with
// binary arguments. Each is compared with a plain reading here. The first byte picks the part.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <QString>
#include <QWebEnginePage>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/config/access.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "launcher/shell/kept_events.hpp"
#include "launcher/shell/operation_args.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;
namespace shell = velmar::shell;

const velmar::config::AccessTable& table() {
    static const auto t = velmar::config::AccessTable::resolved();
    return t;
}

// "*" for any run of characters, by the table of which pattern prefixes match which text prefixes.
bool glob(std::string_view pattern, std::string_view text) {
    std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
    m[0][0] = true;
    for (std::size_t p = 1; p <= pattern.size(); ++p)
        for (std::size_t t = 0; t <= text.size(); ++t)
            m[p][t] = pattern[p - 1] == '*' ? m[p - 1][t] || (t > 0 && m[p][t - 1])
                                            : t > 0 && m[p - 1][t - 1] && pattern[p - 1] == text[t - 1];
    return m[pattern.size()][text.size()];
}

// ---- the bytes of a binary call ---------------------------------------------------------------

void bytes_call(velmar::fuzz::Input& in) {
    if (sodium_init() < 0) broken("libsodium does not start");
    const std::string_view raw = in.rest();
    // What the page sends: its bytes as btoa writes them, which read back the same.
    std::string b64(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    const auto sent = shell::decode_bytes_payload(QString::fromLatin1(b64.data(), static_cast<qsizetype>(b64.size())));
    if (!sent || *sent != raw) broken("the page's bytes do not arrive as sent");

    // Any text the page's side could pass (UTF-16 of any units): what a strict decoder takes, the
    // bridge takes with the same bytes.
    std::u16string units(raw.size() / 2, u'\0');
    std::memcpy(units.data(), raw.data(), units.size() * 2);
    const QString any(reinterpret_cast<const QChar*>(units.data()), static_cast<qsizetype>(units.size()));
    const auto got = shell::decode_bytes_payload(any);
    const QByteArray latin1 = any.toLatin1();
    const auto strict = velmar::decode_base64(std::string_view(latin1.data(), static_cast<std::size_t>(latin1.size())),
                                              velmar::Base64Padding::required);
    for (QChar c : any)
        if (c.unicode() > 0xFF) return;  // turned into '?' on the way, which no decoder takes
    if (strict && (!got || *got != *strict)) broken("base64 read otherwise", latin1.toStdString());
}

// ---- a call with JSON arguments -----------------------------------------------------------------

std::string text_member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return "";
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The slot an event of that name is kept in, by the list of events that carry state.
std::optional<std::string> slot_of(const std::string& name, const nlohmann::ordered_json& payload) {
    if (name == "auth:ready" || name == "auth:needs-login" || name == "auth:error" || name == "auth:server-down")
        return "auth";
    if (name == "game://status") {
        std::string channel = payload.is_object() && payload.contains("channel") && payload["channel"].is_string()
                                  ? payload["channel"].get<std::string>()
                                  : "";
        for (auto& c : channel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::string("game://status#") + (channel == "beta" ? "beta" : "live");
    }
    if (name == "launcher://update-status" || name == "launcher://update-available") return "update";
    if (name == "launcher://settings-changed" || name == "focus-changed") return name;
    return std::nullopt;
}

// A kept text: the same value with every text over the limit cut, or null when even that is too long.
void check_kept(const nlohmann::ordered_json& sent, const std::string& text) {
    const std::string kept = shell::kept_payload_text(text);
    if (text.size() <= shell::kKeptPayloadLimit) {
        if (kept != text) broken("a payload within the limit is kept otherwise");
        return;
    }
    if (kept == "null") return;
    if (kept.size() > shell::kKeptPayloadLimit) broken("a kept payload over the limit");
    auto back = velmar::read_ordered_json(kept);
    if (!back.ok()) broken("a kept payload that does not read", kept);
    std::vector<std::pair<const nlohmann::ordered_json*, const nlohmann::ordered_json*>> todo{{&sent, &*back.value}};
    while (!todo.empty()) {
        auto [a, b] = todo.back();
        todo.pop_back();
        if (a->is_string() && b->is_string()) {
            const auto& s = a->get_ref<const std::string&>();
            const auto& k = b->get_ref<const std::string&>();
            if (s.size() <= shell::kKeptTextLimit) {
                if (k != s) broken("a short text is cut");
                continue;
            }
            const std::string note = "… [cut: " + std::to_string(s.size()) + " bytes in all]";
            const std::size_t kept_len = k.size() - std::min(k.size(), note.size());
            if (!k.ends_with(note) || kept_len > shell::kKeptTextLimit || kept_len + 3 < shell::kKeptTextLimit ||
                s.compare(0, kept_len, k, 0, kept_len) != 0)
                broken("a long text is cut otherwise");
            continue;
        }
        if (a->type() != b->type() || a->size() != b->size()) broken("a kept payload of another shape");
        if (a->is_object()) {
            for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
                if (ia.key() != ib.key()) broken("a kept payload with other keys");
                todo.push_back({&*ia, &*ib});
            }
        } else if (a->is_array()) {
            for (std::size_t i = 0; i < a->size(); ++i) todo.push_back({&(*a)[i], &(*b)[i]});
        } else if (*a != *b) {
            broken("a kept payload with another value");
        }
    }
}

void json_call(velmar::fuzz::Input& in) {
    // The window's label, a line feed, the command, a line feed, the arguments' JSON text.
    const std::uint8_t flags = in.byte();
    const std::string label(in.until('\n'));
    const std::string command = velmar::utf8_lossy(in.until('\n'));
    auto read = velmar::read_json(in.rest());
    if (!read.ok()) return;
    nlohmann::json args = std::move(*read.value);
    // A large payload: the arguments' payload many times over.
    if (flags & 0x80 && args.is_object() && args.contains("payload")) {
        nlohmann::json many = nlohmann::json::array();
        for (int i = 0; i < 1 + (flags & 0x3F) * 4; ++i) many.push_back(args["payload"]);
        args["payload"] = std::move(many);
    }

    // The access table: the launcher's own commands for the embedded page only; a built-in operation
    // when it is granted and the caller is the main window's embedded page.
    const bool local = flags & 1;
    const auto answer = table().check(command, {label, label, local});
    const bool builtin = table().is_builtin(command);
    const bool allowed = builtin ? table().is_allowed_operation(command) && local && label == "main" : local;
    if (answer.ok() != allowed) broken("the access table answers otherwise", command);
    if (!answer.ok() && answer.error().full() != "Command " + command + " not allowed by ACL")
        broken("another refusal", answer.error().full());

    // The texts the operations take: a window title, an event name, a notification's title and body.
    for (const char* key : {"value", "event", "url"})
        if (shell::text_arg(args, key) != text_member(args, key)) broken("an argument read otherwise", key);
    const nlohmann::json& options = args.is_object() && args.contains("options") ? args["options"] : args;
    if (&shell::options_arg(args) != &options) broken("other options");
    for (const char* key : {"title", "body"}) {
        const std::string text = shell::text_arg(options, key);
        if (QString::fromStdString(text).toStdString() != text) broken("a notification text changes on its way", text);
    }

    // The opener: a mail, phone or web address only, and the refusal names the address.
    const std::string url = shell::text_arg(args, "url");
    const bool in_scope = url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
                          url.starts_with("https://");
    const auto opened = table().check_open_url(url);
    if (opened.ok() != in_scope) broken("the opener's scope answers otherwise", url);
    if (!opened.ok() && opened.error().full() != "Not allowed to open url " + url) broken("another opener refusal");

    // An emitted event: its payload as sent, its slot, and what is kept of it.
    const nlohmann::ordered_json payload = shell::emit_payload(args);
    const std::string sent = velmar::dump_json(payload);
    const std::string given = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
    if (sent != given) broken("an emitted payload changes", sent);
    const std::string name = shell::text_arg(args, "event");
    if (shell::event_slot(name, payload) != slot_of(name, payload)) broken("an event kept in another slot", name);
    check_kept(payload, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmar::fuzz::Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        json_call(in);
        break;
    case 1:
        bytes_call(in);
        break;
    default: {
        // The access table's patterns: a pattern, a line feed, a text.
        const auto pattern = in.until('\n');
        const auto text = in.rest().substr(0, 512);
        if (velmar::config::glob_match(pattern.substr(0, 512), text) != glob(pattern.substr(0, 512), text))
            broken("a pattern matches otherwise");
        break;
    }
    }
    return 0;
}
