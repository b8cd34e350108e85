#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/dispatch/app.hpp"
#include "launcher/general/about.hpp"
#include "launcher/updater/updater.hpp"

using nlohmann::json;

namespace {

json with_key(json key) { return json{{"updater", {{"active", true}, {"endpoints", {"https://x"}}, {"pubkey", key}}}}; }

class BaseOverride {
public:
    explicit BaseOverride(std::optional<std::string> v) {
        if (const char* old = std::getenv("VELMAR_WEBSITE_BASE")) old_ = old;
        if (v) ::setenv("VELMAR_WEBSITE_BASE", v->c_str(), 1);
        else ::unsetenv("VELMAR_WEBSITE_BASE");
    }
    ~BaseOverride() {
        if (old_) ::setenv("VELMAR_WEBSITE_BASE", old_->c_str(), 1);
        else ::unsetenv("VELMAR_WEBSITE_BASE");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(AboutInfo, FingerprintOfTheConfiguredKeyText) {
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(velmar::pubkey_fingerprint(with_key("abc")), "ba7816bf8f01cfea");
    const std::string a = velmar::pubkey_fingerprint(with_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"));
    const std::string b = velmar::pubkey_fingerprint(with_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3 "));
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);  // white space counts: the text is hashed exactly as configured

    for (const json& plugins : {with_key(""), with_key(42), with_key(nullptr), json{{"updater", {{"active", true}}}},
                                json::object(), json(nullptr), json{{"updater", "x"}}})
        EXPECT_EQ(velmar::pubkey_fingerprint(plugins), "") << plugins.dump();
}

TEST(AboutInfo, LinksFollowTheWebsiteBase) {
    struct Case {
        std::optional<std::string> base;
        std::string website, discord, privacy;
    };
    const std::vector<Case> cases = {
        {"https://site.test//", "https://site.test//", "https://site.test/discord", "https://site.test/privacy"},
        {"https://site.test", "https://site.test", "https://site.test/discord", "https://site.test/privacy"},
        {"", "", "/discord", "/privacy"},
    };
    for (const auto& c : cases) {
        BaseOverride o(c.base);
        auto info = velmar::about_info("Nerith", "1.2.0", with_key("abc"));
        EXPECT_EQ(info.links.website, c.website);
        EXPECT_EQ(info.links.discord, c.discord);
        EXPECT_EQ(info.links.privacy, c.privacy);
        EXPECT_TRUE(info.links.support.starts_with("mailto:"));
    }
}

TEST(AboutInfo, FieldsAndKeyOrder) {
    BaseOverride o(std::string("https://site.test"));
    auto j = velmar::about_info_to_json(velmar::about_info(velmar::App{}));
    EXPECT_EQ(j["name"], "Nerith");
    EXPECT_EQ(j["launcher_version"], "1.2.0");
    EXPECT_EQ(j["framework_version"], std::string(velmar::kFrameworkVersion));
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["arch"], "x86_64");
    // The built-in update key gives a fingerprint.
    EXPECT_EQ(j["pubkey_fingerprint"].get<std::string>().size(), 16u);
    EXPECT_EQ(j["pubkey_fingerprint"],
              velmar::pubkey_fingerprint(with_key(velmar::updater::default_updater_config(VELMAR_LAUNCHER_VERSION).pubkey)));
    std::vector<std::string> keys, link_keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    for (auto it = j["links"].begin(); it != j["links"].end(); ++it) link_keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "launcher_version", "framework_version", "os", "arch",
                                              "pubkey_fingerprint", "links"}));
    EXPECT_EQ(link_keys, (std::vector<std::string>{"website", "discord", "support", "privacy"}));
}
