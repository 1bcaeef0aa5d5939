#include "app/platform/ProtectedPassword.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {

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

} // namespace
} // namespace velphone
