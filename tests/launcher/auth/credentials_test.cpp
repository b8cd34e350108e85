#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/platform/credentials.hpp"

namespace velmar::platform {
namespace {

const char* kLimitError = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// The same contract for every store: read, replace, delete, and the size limit.
void exercise_store(CredentialStore& store) {
    ASSERT_TRUE(store.remove().ok());
    auto empty = store.read();
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_FALSE(empty.value().has_value());

    ASSERT_TRUE(store.write("first").ok());
    ASSERT_TRUE(store.write("second é").ok());
    auto read = store.read();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), std::optional<std::string>("second é"));

    // 1,280 UTF-16 units fit; one more fails and leaves the stored value alone.
    const std::string at_limit(1280, 'x');
    ASSERT_TRUE(store.write(at_limit).ok());
    auto over = store.write(std::string(1281, 'x'));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), kLimitError);
    EXPECT_EQ(store.read().value(), std::optional<std::string>(at_limit));

    ASSERT_TRUE(store.remove().ok());
    EXPECT_FALSE(store.read().value().has_value());
    EXPECT_TRUE(store.remove().ok()) << "deleting a missing entry is no error";
}

TEST(MemoryCredentialStore, KeepsOneSecret) {
    auto store = make_memory_credential_store();
    exercise_store(*store);
}

TEST(CredentialSize, CountsUtf16Units) {
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("é"), 1u);           // two UTF-8 bytes, one unit
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // outside the BMP: a surrogate pair
    // 640 emoji are 1,280 units: they fit; 641 do not.
    std::string emoji;
    for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(check_secret_size(emoji).ok());
    EXPECT_FALSE(check_secret_size(emoji + "\xF0\x9F\x98\x80").ok());
}

// Runs against a real gnome-keyring under scripts/with-test-services.
TEST(SecretServiceCredentialStore, KeepsOneSecretInTheKeyring) {
    if (!std::getenv("VELMAR_SECRET_SERVICE")) GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services)";
    auto store = make_secret_service_store("com.velmar.launcher.test", "refresh-token");
    exercise_store(*store);

    // Another account of the same service is a separate entry.
    auto other = make_secret_service_store("com.velmar.launcher.test", "other");
    ASSERT_TRUE(store->write("mine").ok());
    ASSERT_TRUE(other->write("theirs").ok());
    EXPECT_EQ(store->read().value(), std::optional<std::string>("mine"));
    EXPECT_TRUE(other->remove().ok());
    EXPECT_EQ(store->read().value(), std::optional<std::string>("mine"));
    EXPECT_TRUE(store->remove().ok());
}

}  // namespace
}  // namespace velmar::platform
