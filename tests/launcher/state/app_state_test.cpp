/*
 * Checks the launcher's shared state: its starting values, the lock and flag kept for each
 * channel, and the registry of running game sessions. Each registry test builds its own
 * GameSessionRegistry, so instance ids start at 0 in every one of them. Sessions go in through
 * register_session, which gives back a key and an instance id; the tests then read them by key, by
 * id, by channel or as a snapshot. The ids expected depend on the exact order of registrations and
 * removals, so a call added in the middle shifts the numbers after it.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {
namespace {

AppState make_state() { return AppState(std::make_shared<SettingsStore>("/nonexistent/s.json", LauncherSettings{})); }

TEST(AppState, InitialValues) {
    auto store = std::make_shared<SettingsStore>("/nonexistent/s.json", LauncherSettings{});
    AppState state(store);
    // Compares pointers: the state must share the caller's store, not hold an equal copy of it.
    EXPECT_EQ(state.settings, store);
    EXPECT_FALSE(state.session->value.access_token || state.session->value.access_expires_at ||
                 state.session->value.user || state.session->value.pending_state);
    EXPECT_EQ(state.dovi_port->load(), 0);
    EXPECT_TRUE(state.game_sessions->snapshot().empty());
    UpdateStatus initial;
    EXPECT_EQ(state.update_status->value, initial);
    // The literal is pinned next to the build's version, so raising the version means changing
    // this line too.
    EXPECT_EQ(initial.current_version, "1.2.0");
    EXPECT_EQ(initial.current_version, VELMAR_LAUNCHER_VERSION);  // from the build, not a copy
    EXPECT_FALSE(initial.available_version || initial.notes || initial.bytes_total || initial.error);
}

TEST(AppState, ChannelMapsHandOutOneEntryPerChannel) {
    auto state = make_state();
    auto beta1 = state.channel_install_lock("beta");
    auto beta2 = state.channel_install_lock("beta");
    auto live = state.channel_install_lock("live");
    // Equal pointers mean one lock object for the name, which is what makes a second install on
    // the same channel wait or fail.
    EXPECT_EQ(beta1, beta2);
    EXPECT_NE(beta1, live);
    // held has to outlive the two checks below: beta2 is refused only while beta1's lock is owned,
    // and live stays free throughout.
    auto held = beta1->try_lock();
    ASSERT_TRUE(held.owns());
    EXPECT_FALSE(beta2->try_lock().owns());
    EXPECT_TRUE(live->try_lock().owns());

    auto flag = state.channel_flag("live");
    EXPECT_FALSE(flag->load());
    flag->store(true);
    EXPECT_TRUE(state.channel_flag("live")->load());
    EXPECT_FALSE(state.channel_flag("beta")->load());
}

// Ids are shared by all channels: the beta session takes 2 after two live ones. remove(1) goes by
// instance id and frees account 2's number, so the next start gets 1; with 0, 1 and 2 taken again,
// the one after gets 3.
TEST(GameSessionRegistry, InstanceIdsTakeTheSmallestFreeNumber) {
    GameSessionRegistry r;
    EXPECT_EQ(r.register_session(1, "a", "A", "fr", "live").instance_id, 0);
    EXPECT_EQ(r.register_session(2, "b", "B", "fr", "live").instance_id, 1);
    EXPECT_EQ(r.register_session(3, "c", "C", "fr", "beta").instance_id, 2);
    r.remove(1);
    EXPECT_EQ(r.register_session(4, "d", "D", "fr", "live").instance_id, 1);
    EXPECT_EQ(r.register_session(5, "e", "E", "fr", "live").instance_id, 3);
    r.remove(42);  // absent: nothing happens
    EXPECT_EQ(r.snapshot().size(), 4u);
}

TEST(GameSessionRegistry, KeysAreTenCharactersFromTheAlphabet) {
    GameSessionRegistry r;
    std::set<std::string> keys;
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        auto reg = r.register_session(i, "l", "n", "fr", "live");
        ASSERT_EQ(reg.key.size(), 10u);
        for (char c : reg.key) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << reg.key;
            seen.insert(c);
        }
        keys.insert(reg.key);
        EXPECT_EQ(r.find(reg.key)->instance_id, reg.instance_id);
    }
    // With 62^10 possible keys, about 8.4e17, a repeat among 300 even draws is no realistic cause
    // of failure.
    EXPECT_EQ(keys.size(), 300u);
    // 3000 draws over 62 characters reach every one of them, the last digits included.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(GameSessionRegistry, LookupsAreExactAndHandOutCopies) {
    GameSessionRegistry r;
    auto a = r.register_session(7, "login", "Nick", "en", "live");
    r.register_session(8, "x", "X", "fr", "beta");
    r.register_session(9, "y", "Y", "fr", "Live");
    std::string upper = a.key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string lower = a.key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A key with no lower-case letter equals its upper-case form and would rightly be found, so
    // the check is skipped then; the same goes for the lower-case form below.
    if (upper != a.key) {
        EXPECT_FALSE(r.find(upper).has_value());
    }
    if (lower != a.key) {
        EXPECT_FALSE(r.find(lower).has_value());
    }

    auto found = r.find(a.key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->login, "login");
    EXPECT_EQ(found->nickname, "Nick");
    EXPECT_EQ(found->language, "en");
    EXPECT_EQ(found->account_id, 7);
    EXPECT_FALSE(found->game_token.has_value());
    found->login = "changed";
    EXPECT_EQ(r.find(a.key)->login, "login");

    // Two sessions are close to "live", but the one registered as "Live" is not counted: channel
    // names are compared with their case.
    EXPECT_EQ(r.count_channel("live"), 1u);
    EXPECT_EQ(r.count_channel("beta"), 1u);

    r.set_game_token(a.key, GameToken{"tok", 1234});
    EXPECT_EQ(r.find(a.key)->game_token, (GameToken{"tok", 1234}));
    auto before = r.snapshot();
    // A token for a key that nobody holds is dropped: it adds no session and alters none.
    r.set_game_token("nobody0000", GameToken{"lost", 1});
    EXPECT_EQ(r.snapshot(), before);
    EXPECT_EQ(r.find_by_instance(a.instance_id)->key, a.key);
}

TEST(GameSessionRegistry, RemoveTakesEveryEntryOfTheIdAndKeepsOrder) {
    GameSessionRegistry r;
    r.register_session(1, "a", "", "", "live");   // id 0
    r.register_session(2, "b", "", "", "live");   // id 1
    r.register_session(3, "c", "", "", "live");   // id 2
    r.remove(0);
    r.register_session(4, "d", "", "", "live");   // takes 0 again
    r.register_session(5, "e", "", "", "live");   // id 3
    r.remove(1);
    // What is left has ids 2, 0 and 3, so the snapshot follows the order of registration, not of
    // ids: d reused id 0 and still comes after c.
    auto left = r.snapshot();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].login, "c");
    EXPECT_EQ(left[1].login, "d");
    EXPECT_EQ(left[2].login, "e");
}

// Eight threads register 50 sessions each and nothing is removed. An id given twice would make the
// set smaller than 400, and a skipped number would push the highest past 399. Account ids repeat
// across the threads, which must not matter.
TEST(GameSessionRegistry, ConcurrentRegistrationsNeverShareAnId) {
    GameSessionRegistry r;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) r.register_session(i, "l", "n", "fr", "live");
        });
    for (auto& th : threads) th.join();
    std::set<std::int32_t> ids;
    for (const auto& s : r.snapshot()) ids.insert(s.instance_id);
    EXPECT_EQ(ids.size(), 400u);
    EXPECT_EQ(*ids.rbegin(), 399);
}

}  // namespace
}  // namespace velmar
