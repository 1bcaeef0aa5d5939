#include "app/platform/TextConversion.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace text_conversion_test {

// UTF-16 on Windows, UTF-32 natively: the same characters either way.
TEST(PlatformText, ConvertsBetweenUtf8AndWideText) {
    const std::string utf8 = "A\xC3\x9F\xD0\x96\xE6\x97\xA5\xF0\x9F\x93\x9E";
    const std::wstring wide = L"A\u00DF\u0416\u65E5\U0001F4DE";
    EXPECT_EQ(utf8ToWide(utf8), wide);
    EXPECT_EQ(wideToUtf8(wide), utf8);
    EXPECT_EQ(utf8ToWide(""), L"");
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
}

}  // namespace text_conversion_test
} // namespace
} // namespace velphone
