#pragma once
// The update description document that the update endpoint serves, the platform-key lookup, the
// endpoint placeholders and the offer decision.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/updater/version.hpp"

namespace velmar::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct UpdateDocument {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Either per-platform entries, or one package for every platform.
    std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
    PlatformEntry everywhere;
};

// What the running launcher is: fills the endpoint placeholders and picks the platform entry.
struct TargetInfo {
    std::string current_version;          // "1.2.0"
    std::string target;                   // "linux", "windows"
    std::string arch;                     // "x86_64"
    std::optional<std::string> bundle_type;  // installer kind recorded at packaging, if any
};

// The offer handed back by a check.
struct Offer {
    std::string version;  // semantic-version text
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

Result<UpdateDocument> parse_update_document(std::string_view body);

// "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}" and their percent-encoded forms.
std::string expand_endpoint(std::string_view endpoint, const TargetInfo& target);

// Keys tried in order: with the installer kind (when one is recorded), then without.
std::vector<std::string> platform_keys(const TargetInfo& target);

Result<PlatformEntry> select_platform(const UpdateDocument& doc, const TargetInfo& target);

// Empty when the document's version is not above the running one.
Result<std::optional<Offer>> decide_offer(const UpdateDocument& doc, const TargetInfo& target);

}  // namespace velmar::updater
