/*
 * Follows the updater's status record through its life: a handle holds one UpdateStatus, the
 * setters and apply_progress change it and return the result, and the emit functions send such a
 * snapshot to the desktop as an event. The usual order is an offer, the start of an install,
 * progress, then success or failure. The tests check above all which fields each step must leave
 * alone, since the receiver gets the full record each time.
 */
#include <limits>

#include <gtest/gtest.h>

#include "launcher/harness/recording_desktop.hpp"
#include "launcher/updater/status.hpp"

using namespace velmar;
using namespace velmar::updater;

TEST(UpdateStatusJson, FreshRecordHasTheTenKeysInOrderWithNulls) {
    auto h = make_status_handle("1.2.0");
    // Comparing the dumped text pins the key order too, and shows that empty optionals are written
    // as null instead of being left out.
    EXPECT_EQ(serialize_update_status(update_status_snapshot(*h)).dump(),
              R"({"current_version":"1.2.0","available_version":null,"notes":null,"min_version_violation":false,)"
              R"("auto_installing":false,"installing":false,"bytes_done":0,"bytes_total":null,"finished":false,"error":null})");
}

TEST(UpdateStatusJson, FilledRecordWritesValues) {
    // current_version is not set here, yet 1.2.0 is expected below: it comes from the record's
    // default, so a change of that default changes this text as well.
    UpdateStatus s;
    s.available_version = "1.3.0";
    s.notes = "fixes";
    s.min_version_violation = true;
    s.installing = true;
    s.bytes_done = 10;
    s.bytes_total = 20;
    s.error = "e";
    EXPECT_EQ(serialize_update_status(s).dump(),
              R"({"current_version":"1.2.0","available_version":"1.3.0","notes":"fixes","min_version_violation":true,)"
              R"("auto_installing":false,"installing":true,"bytes_done":10,"bytes_total":20,"finished":false,"error":"e"})");
}

TEST(UpdateStatusSetters, OfferFromBootIsAutoInstallingLaterOfferIsNot) {
    auto h = make_status_handle("1.2.0");
    auto s = set_status_update_available(*h, "1.3.0", std::string("n"), false, true);
    EXPECT_TRUE(s.auto_installing);
    EXPECT_EQ(s.available_version, "1.3.0");
    EXPECT_EQ(s.notes, "n");
    // A later offer replaces the earlier one completely: passing no notes removes "n" instead of
    // keeping it.
    s = set_status_update_available(*h, "1.3.0", std::nullopt, true, false);
    EXPECT_FALSE(s.auto_installing);
    EXPECT_FALSE(s.notes.has_value());
    EXPECT_TRUE(s.min_version_violation);
}

TEST(UpdateStatusSetters, NoUpdateClearsOfferAndSetsNoticeOnlyOnViolation) {
    auto h = make_status_handle("1.2.0");
    set_status_update_available(*h, "1.3.0", std::string("n"), false, true);
    auto s = set_status_no_update(*h, true);
    EXPECT_FALSE(s.available_version || s.notes || s.auto_installing);
    EXPECT_EQ(s.error, kObsoleteNotice);
    // The literal pins the wording shown to users, which a comparison with the constant alone
    // would not.
    EXPECT_EQ(s.error, "Cette version du launcher est obsolète. Réinstalle depuis le site officiel.");
    // Without a violation the notice must go again, or a launcher that is current would still be
    // called obsolete.
    s = set_status_no_update(*h, false);
    EXPECT_FALSE(s.error.has_value());
    EXPECT_FALSE(s.min_version_violation);
}

TEST(UpdateStatusSetters, CheckFailureKeepsOfferAndReplacesErrorOnly) {
    auto h = make_status_handle("1.2.0");
    auto before = set_status_update_available(*h, "1.3.0", std::string("n"), true, true);
    auto s = set_status_check_failed(*h, "boom");
    // Only the error of the earlier copy is edited before whole records are compared, so a change
    // to any other field fails the test.
    before.error = "update check failed: boom";
    EXPECT_EQ(s, before);
}

TEST(UpdateStatusSetters, InstallLifecycleKeepsCountersOnFailure) {
    auto h = make_status_handle("1.2.0");
    set_status_update_available(*h, "1.3.0", std::nullopt, false, true);
    // Written straight into the record to plant a stale error and counter, which the start of an
    // install has to clear.
    h->value.error = "old";
    h->value.bytes_done = 99;
    auto s = set_status_installing(*h);
    EXPECT_TRUE(s.installing);
    EXPECT_EQ(s.bytes_done, 0u);
    EXPECT_FALSE(s.bytes_total || s.error || s.finished);
    // The start keeps this flag; it is the failure below that clears it.
    EXPECT_TRUE(s.auto_installing);

    apply_progress(*h, 30, 100);
    s = set_status_install_failed(*h, "bad");
    EXPECT_FALSE(s.installing || s.auto_installing);
    EXPECT_EQ(s.error, "install failed: bad");
    EXPECT_EQ(s.bytes_done, 30u);
    EXPECT_EQ(s.bytes_total, 100u);
    EXPECT_EQ(s.available_version, "1.3.0");

    // Starting again after a failure is allowed, which is how a retry works.
    set_status_installing(*h);
    s = set_status_installed(*h);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.installing);
}

TEST(UpdateStatusSetters, SecondInstallStartIsRefusedAndRecordUntouched) {
    auto h = make_status_handle("1.2.0");
    ASSERT_TRUE(try_begin_install(*h).has_value());
    // Moves the counter off zero, so that a refused start that reset the record anyway would show
    // in the comparison.
    apply_progress(*h, 5, std::nullopt);
    auto before = update_status_snapshot(*h);
    EXPECT_FALSE(try_begin_install(*h).has_value());
    EXPECT_EQ(update_status_snapshot(*h), before);
}

TEST(UpdateStatusProgress, TotalTakenOnceAndDoneSaturates) {
    auto h = make_status_handle("1.2.0");
    auto s = apply_progress(*h, 10, std::nullopt);
    EXPECT_FALSE(s.bytes_total.has_value());
    s = apply_progress(*h, 10, 50);
    EXPECT_EQ(s.bytes_total, 50u);
    // The first known total wins: 70 is ignored once 50 is stored. The three calls add 10 bytes
    // each, hence 30 done.
    s = apply_progress(*h, 10, 70);
    EXPECT_EQ(s.bytes_total, 50u);
    EXPECT_EQ(s.bytes_done, 30u);
    // Three below the maximum, adding 10 would wrap round to 6; the counter must stop at the
    // maximum.
    h->value.bytes_done = std::numeric_limits<std::uint64_t>::max() - 3;
    s = apply_progress(*h, 10, std::nullopt);
    EXPECT_EQ(s.bytes_done, std::numeric_limits<std::uint64_t>::max());
}

TEST(UpdateStatusEvents, EmitCarriesTheFullRecordAndSwallowsFailures) {
    velmar::harness::RecordingDesktop desktop;
    auto h = make_status_handle("1.2.0");
    auto snap = set_status_check_failed(*h, "x");
    emit_update_available(desktop, snap);
    emit_update_status(desktop, snap);
    auto events = desktop.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "launcher://update-available");
    EXPECT_EQ(events[1].name, "launcher://update-status");
    // The payload has all ten keys of the record, not just the one that changed.
    EXPECT_EQ(events[1].payload.size(), 10u);
    EXPECT_EQ(events[1].payload["error"], "update check failed: x");

    desktop.fail("emit", "gone");
    // Emitting is best effort: a desktop that cannot take the event must not interrupt the update
    // that reports it.
    EXPECT_NO_THROW(emit_update_status(desktop, snap));
    EXPECT_EQ(desktop.events().size(), 3u);  // the failed emit was made
}
