#include "app/platform/ProtectedPassword.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace password_test {

struct UnprotectCase {
    const char* stored;
    const char* expected;
};

// Values the hook must pass through or refuse on every platform.
const UnprotectCase kUnprotectCases[] = {
    {"typed password", "typed password"},
    {"", ""},
    {"dpapi", "dpapi"},
    {"DPAPI:AAAA", "DPAPI:AAAA"},
    {"Dpapi:AAAA", "Dpapi:AAAA"},
    {" dpapi:AAAA", " dpapi:AAAA"},
    {"dpapi:", ""},
    {"dpapi:not base64 at all!", ""},
    {"dpapi:AAAAAAAAAAAAAAAA", ""}, // decodes, but is no protected blob
};

TEST(PasswordUnprotect, PassesPlainValuesAndRefusesBrokenOnes) {
    for (const auto& c : kUnprotectCases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(dpapiUnprotect(c.stored), c.expected);
    }
}

TEST(PasswordProtect, NeverAnswersWithTheClearText) {
    for (const std::string text : {"secret-password", "p\xC3\xA4ss w\xE2\x82\xACrd"}) {
        const std::string stored = dpapiProtect(text);
        EXPECT_NE(stored, text);
        EXPECT_EQ(stored.find(text), std::string::npos);
        if (!stored.empty()) {
            EXPECT_TRUE(stored.starts_with(kProtectedPrefix));
        }
    }
}

}  // namespace password_test
} // namespace
} // namespace velphone
