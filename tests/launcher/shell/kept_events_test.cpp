/*
 * Checks how events are remembered for a page that was not there to receive them. An event name
 * and payload give a slot, KeptEvents holds the latest event of each slot, and events come out
 * again by name or in the order sent. Sign-in events are also compared with the session before
 * they count for a new page, and oversized payloads are shortened or dropped.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/shell/kept_events.hpp"

using namespace velmar::shell;

TEST(KeptEvents, StateEventsHaveASlotAndOthersNone) {
    struct Case {
        const char* name;
        nlohmann::ordered_json payload;
        std::optional<std::string> slot;
    };
    // Events that describe the same state share a slot, so a newer one replaces an older one: all
    // four sign-in events use "auth". Game status has one slot per channel, with the channel in
    // lower case, so "BeTa" and "beta" meet; a channel that is missing or not a string counts as
    // "live". Names must match exactly, so "auth:readyx" has no slot.
    const Case cases[] = {
        {"auth:ready", {{"user", {{"id", 1}}}}, "auth"},
        {"auth:needs-login", nlohmann::ordered_json::object(), "auth"},
        {"auth:error", {{"message", "x"}}, "auth"},
        {"auth:server-down", {{"message", "x"}, {"source", "health-probe"}}, "auth"},
        {"game://status", {{"channel", "beta"}}, "game://status#beta"},
        {"game://status", {{"channel", "BeTa"}}, "game://status#beta"},
        {"game://status", {{"channel", "live"}}, "game://status#live"},
        {"game://status", {{"channel", 7}}, "game://status#live"},
        {"game://status", nullptr, "game://status#live"},
        {"launcher://update-status", {{"installing", true}}, "update"},
        {"launcher://update-available", {{"available_version", "2.0.0"}}, "update"},
        {"launcher://settings-changed", nlohmann::ordered_json::object(), "launcher://settings-changed"},
        {"focus-changed", false, "focus-changed"},
        {"page://custom", nlohmann::ordered_json::object(), std::nullopt},
        {"auth:readyx", nlohmann::ordered_json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload.dump());
        EXPECT_EQ(event_slot(c.name, c.payload), c.slot);
    }
}

TEST(KeptEvents, ASignInEventHoldsForANewPageOnlyWhileTheSessionAgrees) {
    const struct {
        const char* name;
        bool signed_in;
        // "auth:ready" needs a signed-in session, while needs-login and server-down need a
        // signed-out one. "auth:error" holds in neither case.
        bool holds;
    } cases[] = {
        {"auth:ready", true, true},          {"auth:ready", false, false},
        {"auth:needs-login", false, true},   {"auth:needs-login", true, false},
        {"auth:server-down", false, true},   {"auth:server-down", true, false},
        {"auth:error", false, false},        {"auth:error", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in_still_holds(c.name, c.signed_in), c.holds) << c.name << " " << c.signed_in;
}

TEST(KeptEvents, TheLatestOfASlotIsKeptAndTakenInTheOrderSent) {
    KeptEvents kept;
    kept.keep("auth", {1, "auth:needs-login", "{}"});
    kept.keep("game://status#beta", {2, "game://status", R"({"n":2})"});
    kept.keep("game://status#live", {3, "game://status", R"({"n":3})"});
    kept.keep("auth", {4, "auth:server-down", R"({"message":"down"})"});
    // Replacing an event also moves it to the back: beta was first sent as 2, but its replacement
    // is 5, so it now comes after live, sent as 3.
    kept.keep("game://status#beta", {5, "game://status", R"({"n":5})"});
    EXPECT_EQ(kept.size(), 3u);
    // The sign-in slot now holds the server-down event, so asking for the name it replaced finds
    // nothing.
    EXPECT_TRUE(kept.take("auth:needs-login").empty());
    auto game = kept.take("game://status");
    ASSERT_EQ(game.size(), 2u);
    EXPECT_EQ(game[0].payload, R"({"n":3})");
    EXPECT_EQ(game[1].payload, R"({"n":5})");
    // Taking events removes them, so the same event is not delivered twice.
    EXPECT_TRUE(kept.take("game://status").empty());
    auto order = kept.in_order();
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0].first, "auth");
    EXPECT_EQ(order[0].second.name, "auth:server-down");
    kept.drop("auth");
    EXPECT_EQ(kept.size(), 0u);
}

TEST(KeptEvents, AHugePayloadIsKeptWithItsTextsCut) {
    const std::string small = R"({"message":"server returned 503: down","source":"health-probe"})";
    EXPECT_EQ(kept_payload_text(small), small);
    // A website's error page inside the failure text, with characters of several bytes.
    std::string page;
    while (page.size() < 2 * 1024 * 1024) page += "Indisponible — réessayez ";
    const std::string huge = nlohmann::ordered_json{{"message", "server returned 503: " + page}, {"source", "silent-refresh"}}.dump();
    const std::string kept = kept_payload_text(huge);
    // The margin of 256 leaves room for the JSON around the shortened text and for the other
    // field.
    EXPECT_LT(kept.size(), kKeptTextLimit + 256);
    // The parser throws on broken UTF-8, so this also proves that the cut did not fall inside one
    // of the accented characters.
    auto back = nlohmann::ordered_json::parse(kept);  // still JSON, still UTF-8
    EXPECT_EQ(back["source"], "silent-refresh");
    EXPECT_TRUE(back["message"].get<std::string>().starts_with("server returned 503: Indisponible"));
    // Many small texts that add up are not kept at all.
    nlohmann::ordered_json many = nlohmann::ordered_json::array();
    // Each text is too short for cutting to help, yet together they come to 260,001 bytes of JSON.
    // The whole payload is then replaced by a JSON null.
    for (int i = 0; i < 20000; ++i) many.push_back("0123456789");
    EXPECT_EQ(kept_payload_text(many.dump()), "null");
}
