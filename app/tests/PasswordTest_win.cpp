#include "StoreTestSupport.h"

#include "app/platform/ProtectedPassword.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace password_test_win {

TEST(PasswordWindows, ProtectsAndRestoresAnyText) {
    const std::string texts[] = {"secret", "p\xC3\xA4ss w\xE2\x82\xACrd \xE6\x97\xA5\xE6\x9C\xAC",
                                 std::string(300, 'k'), "tab\tand\\backslash"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string stored = dpapiProtect(text);
        ASSERT_TRUE(stored.starts_with("dpapi:"));
        // Standard base64 without line breaks, so the field escaping leaves it alone.
        for (char c : stored.substr(6)) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') << c;
        }
        EXPECT_EQ(dpapiUnprotect(stored), text);
    }
}

TEST(PasswordWindows, ADamagedBlobGivesAnEmptyPassword) {
    std::string stored = dpapiProtect("secret");
    ASSERT_GT(stored.size(), 20u);
    stored[stored.size() / 2] = stored[stored.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(dpapiUnprotect(stored), "");
}

// The store with the real hooks: the password reaches the file only
// protected, and a blob of another user survives a save of the account.
TEST(PasswordWindows, TheStoreKeepsPasswordsProtected) {
    storetest::StoreFolder folder;
    ASSERT_TRUE(folder.write("account.txt", "user=alice\npassword=dpapi:AAAAAAAAAAAAAAAA\n"));
    PhoneStore store(folder.utf8());
    store.protect = dpapiProtect;
    store.unprotect = dpapiUnprotect;
    Account account = store.loadAccount();
    EXPECT_EQ(account.password, "");
    account.domain = "example.com";
    ASSERT_EQ(store.saveAccount(account), SaveResult::Saved);
    EXPECT_NE(folder.read("account.txt").find("password=dpapi:AAAAAAAAAAAAAAAA\n"), std::string::npos);

    account.password = "Typed-Secret-1";
    ASSERT_EQ(store.saveAccount(account), SaveResult::Saved);
    const std::string text = folder.read("account.txt");
    EXPECT_EQ(text.find("Typed-Secret-1"), std::string::npos);
    EXPECT_NE(text.find("password=dpapi:"), std::string::npos);
    EXPECT_EQ(store.loadAccount().password, "Typed-Secret-1");
}

}  // namespace password_test_win
} // namespace
} // namespace velphone
