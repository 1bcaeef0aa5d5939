#include "desktop/pages/AccountForm.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace account_form_test {
namespace account_form_test {

TEST(TrimBlanks, OnlyBlanksAndTabs)
{
    EXPECT_EQ(trimBlanks("  1001\t"), "1001");
    EXPECT_EQ(trimBlanks(" \t "), "");
    EXPECT_EQ(trimBlanks("a b"), "a b");
    EXPECT_EQ(trimBlanks("\n1001\r"), "\n1001\r");
}

TEST(Transport, MatchesTheStoredValueWithoutRegardToCase)
{
    struct Case {
        std::string stored;
        int item;
        std::string saved;  // saved when the user leaves the choice alone
    };
    const Case cases[] = {
        {"auto", 0, "auto"}, {"udp", 1, "udp"}, {"tcp", 2, "tcp"}, {"UDP", 1, "UDP"},
        {"Tcp", 2, "Tcp"},   {"", 0, "auto"},   {"tls", 0, "auto"}, {"udp ", 0, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        int item = transportItemFor(c.stored);
        EXPECT_EQ(item, c.item);
        EXPECT_EQ(transportToSave(item, c.stored), c.saved);
    }
}

TEST(Transport, AnotherChoiceSavesTheItemText)
{
    EXPECT_EQ(transportToSave(2, "UDP"), "tcp");
    EXPECT_EQ(transportToSave(0, "UDP"), "auto");
    EXPECT_EQ(transportToSave(-1, "UDP"), "auto");
    EXPECT_EQ(transportToSave(3, "udp"), "auto");
}

TEST(AccountLayout, RowsSqueezeAndSpreadWithinTheirBounds)
{
    // 150 %: rows between 46 x 1.5 and 60 x 1.5 pixels apart.
    AccountLayout low = layoutAccountPage(RECT{0, 0, 450, 600}, 144, true);
    EXPECT_EQ(low.rowStep, 69);
    AccountLayout tall = layoutAccountPage(RECT{0, 0, 450, 3000}, 144, true);
    EXPECT_EQ(tall.rowStep, 90);
    AccountLayout normal = layoutAccountPage(RECT{0, 0, 420, 780}, 96, false);
    EXPECT_GE(normal.rowStep, 46);
    EXPECT_LE(normal.rowStep, 60);
    // Without a way back the title starts at the left margin.
    EXPECT_EQ(normal.title.left, 16);
    AccountLayout back = layoutAccountPage(RECT{0, 0, 420, 780}, 96, true);
    EXPECT_EQ(back.title.left, 16 + 96);
    // Each field sits under its label; the start button ends 16 above the bottom.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(normal.fields[i].top, normal.labels[i].top + 19);
    EXPECT_EQ(normal.start.bottom, 780 - 16);
}

}  // namespace account_form_test
}  // namespace account_form_test
} // namespace
} // namespace velphone
