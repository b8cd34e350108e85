/*
 * Turns the update description into a decision whether to offer an update. parse_update_document
 * checks the JSON and fills either a list of platform entries or one entry for everybody;
 * decide_offer then compares versions and, for a newer one, has select_platform pick the entry.
 * expand_endpoint separately fills the target's values into an endpoint address. Failures travel
 * back as Error values whose text names the field or platform concerned.
 */
#include "launcher/updater/document.hpp"

#include <chrono>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_messages.hpp"
#include "common/json_read.hpp"

namespace velmar::updater {

namespace {

// "invalid type: a number, expected a string for `url`".
Error string_expected(const nlohmann::json& found, const char* key) {
    return Error(jsonmsg::invalid_type_found(jsonmsg::kind_name(found), fmt::format("a string for `{}`", key)));
}

// A null value counts as a wrong type here, not as a missing field.
Result<std::string> required_string(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return Error(jsonmsg::missing_field(key));
    if (!it->is_string()) return string_expected(*it, key);
    return it->get<std::string>();
}

// Absent and null both give an empty optional, while a value of another type is still an error, so
// a malformed field is not mistaken for one left out.
Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return string_expected(*it, key);
    return std::optional<std::string>(it->get<std::string>());
}

// Whether text has the RFC 3339 date-time shape: "YYYY-MM-DDTHH:MM:SS", optional fraction digits,
// then "Z" or "+HH:MM"/"-HH:MM", with every field in its range. Checked before date.h sees the
// text: on some malformed offsets it computes with values it never read.
bool rfc3339_shape(std::string_view text) {
    std::size_t i = 0;
    // Reads exactly the given count of digits and moves i past them. i never exceeds the size, so
    // the subtraction cannot wrap. A failure may leave i inside the field, which is harmless
    // because the callers then give up.
    auto number = [&](std::size_t digits, int lo, int hi) {
        if (text.size() - i < digits) return false;
        int v = 0;
        for (std::size_t k = 0; k < digits; ++k, ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        return v >= lo && v <= hi;
    };
    // Leaves i in place on a mismatch, so another character can be tried at the same position.
    auto eat = [&](char c) {
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        return true;
    };
    // The day is held only to 31, not to the length of its month: 2024-02-31 passes this shape.
    if (!(number(4, 0, 9999) && eat('-') && number(2, 1, 12) && eat('-') && number(2, 1, 31) && eat('T') &&
          number(2, 0, 23) && eat(':') && number(2, 0, 59) && eat(':') && number(2, 0, 60)))
        return false;
    if (eat('.')) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
        if (i == start) return false;
    }
    // Nothing may follow the zone; the numeric offset below is held to the same rule.
    if (eat('Z')) return i == text.size();
    if (!(eat('+') || eat('-'))) return false;
    return number(2, 0, 23) && eat(':') && number(2, 0, 59) && i == text.size();
}

// RFC 3339 with "Z" or a numeric offset; the reason names what did not parse.
// The date library converts the seconds it read before it looks whether the read failed, from a long
// double then left unset, and GCC 12 warns of that here. The shape check lets only digits reach the
// seconds, so the read never fails here: silenced for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Status check_rfc3339(const std::string& text) {
    if (!rfc3339_shape(text)) return Error(fmt::format("`{}` is not an RFC 3339 date-time", quoted_excerpt(text)));
    // The first format takes a literal Z, the second a numeric offset such as +02:00. Each try
    // gets a fresh stream, since a failed one keeps its error state and read position.
    for (const char* fmt_ : {"%FT%TZ", "%FT%T%Ez"}) {
        std::istringstream in(text);
        date::sys_time<std::chrono::microseconds> tp;
        in >> date::parse(fmt_, tp);
        // Success also needs the whole text used up, not just a valid beginning.
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return {};
    }
    return Error(fmt::format("`{}` is not an RFC 3339 date-time", quoted_excerpt(text)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A platform entry's fault: the cause goes into the one text the check reports, after the entry it is about.
Error in_platform(const std::string& key, const Error& cause) {
    return Error(fmt::format("platform `{}`: {}", quoted_excerpt(key), cause.message()));
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

Result<UpdateDocument> parse_update_document(std::string_view body) {
    auto read = read_json(body);
    if (!read.ok()) return Error("the update description is not valid JSON");
    const nlohmann::json json = std::move(*read.value);
    if (!json.is_object())
        return Error(jsonmsg::invalid_type_found(jsonmsg::kind_name(json), "an update description object"));

    UpdateDocument doc;
    auto version = VELMAR_TRY(required_string(json, "version"));
    // The version is parsed here, so decide_offer can compare it without a further failure case.
    auto parsed = parse_semver(version);
    if (!parsed) return Error(fmt::format("invalid value for `version`: {}", parsed.error().message()));
    doc.version = std::move(parsed).value();
    doc.notes = VELMAR_TRY(optional_string(json, "notes"));
    doc.pub_date = VELMAR_TRY(optional_string(json, "pub_date"));
    if (doc.pub_date) {
        if (auto ok = check_rfc3339(*doc.pub_date); !ok)
            return Error(fmt::format("invalid value for `pub_date`: {}", ok.error().message()));
    }

    auto platforms = json.find("platforms");
    // A null platforms counts as absent and leads to the top-level url and signature. An empty
    // object does not: it gives an empty list, in which select_platform finds nothing.
    if (platforms != json.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return Error(jsonmsg::invalid_type_found(jsonmsg::kind_name(*platforms), "an object for `platforms`"));
        std::vector<std::pair<std::string, PlatformEntry>> entries;
        // One faulty entry refuses the whole document, even if it belongs to a platform other than
        // this one.
        for (auto& [key, value] : platforms->items()) {
            if (!value.is_object())
                return Error(jsonmsg::invalid_type_found(jsonmsg::kind_name(value),
                                                         fmt::format("an object for platform `{}`", quoted_excerpt(key))));
            auto url = required_string(value, "url");
            if (!url) return in_platform(key, url.error());
            auto sig = required_string(value, "signature");
            if (!sig) return in_platform(key, sig.error());
            entries.emplace_back(key, PlatformEntry{std::move(url).value(), std::move(sig).value()});
        }
        doc.platforms = std::move(entries);
    } else {
        // Read as optional so that a missing or null field gets the message below instead of the
        // general one.
        auto url = VELMAR_TRY(optional_string(json, "url"));
        if (!url) return Error("the `url` field was not set on the updater response");
        auto sig = VELMAR_TRY(optional_string(json, "signature"));
        if (!sig) return Error("the `signature` field was not set on the updater response");
        doc.everywhere = PlatformEntry{std::move(*url), std::move(*sig)};
    }
    return doc;
}

std::string expand_endpoint(std::string_view endpoint, const TargetInfo& target) {
    std::string out(endpoint);
    // Without a bundle type the address carries "unknown", whereas platform_keys leaves that part
    // out.
    const std::pair<const char*, std::string> values[] = {
        {"current_version", target.current_version},
        {"target", target.target},
        {"arch", target.arch},
        {"bundle_type", target.bundle_type.value_or("unknown")},
    };
    for (const auto& [name, value] : values) {
        // In a format string a doubled brace stands for one, so for "arch" this searches for
        // {{arch}}. The next line covers the same placeholder with its braces percent-encoded.
        replace_all(out, fmt::format("{{{{{}}}}}", name), value);
        replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
    }
    return out;
}

// Most specific first: target "linux", arch "x86_64" and bundle type "deb" give
// "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> platform_keys(const TargetInfo& target) {
    std::vector<std::string> keys;
    auto base = target.target + "-" + target.arch;
    if (target.bundle_type) keys.push_back(base + "-" + *target.bundle_type);
    keys.push_back(base);
    return keys;
}

Result<PlatformEntry> select_platform(const UpdateDocument& doc, const TargetInfo& target) {
    if (!doc.platforms) return doc.everywhere;
    auto keys = platform_keys(target);
    // Keys form the outer loop, so the more specific key wins wherever the document lists it.
    for (const auto& key : keys)
        for (const auto& [k, entry] : *doc.platforms)
            if (k == key) return entry;
    std::string list;
    for (std::size_t i = 0; i < keys.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", keys[i]);
    return Error(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
}

Result<std::optional<Offer>> decide_offer(const UpdateDocument& doc, const TargetInfo& target) {
    auto current = parse_semver(target.current_version);
    if (!current) return std::move(current).error().context("current version");
    // An equal or older version gives an empty optional, not an error. This comes before the
    // platform lookup, so a document without an entry for this platform fails only when it
    // announces something newer.
    if (compare_semver(doc.version, *current) <= 0) return std::optional<Offer>{};
    auto entry = VELMAR_TRY(select_platform(doc, target));
    return std::optional<Offer>(Offer{doc.version.to_string(), doc.notes, std::move(entry.url), std::move(entry.signature)});
}

}  // namespace velmar::updater
