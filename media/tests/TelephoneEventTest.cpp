#include "media/TelephoneEvent.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace telephone_event_test {

struct DigitCase {
    char digit;
    int event;
};

constexpr DigitCase kDigits[] = {
    {'0', 0},  {'5', 5},   {'9', 9},   {'*', 10},  {'#', 11},  {'A', 12},  {'b', 13}, {'C', 14},
    {'d', 15}, {'!', 16},  {'F', 16},  {'f', 16},  {'E', -1},  {'e', -1},  {' ', -1}, {'\0', -1},
    {'+', -1}, {'w', -1},  {'/', -1},  {':', -1},
};

TEST(TelephoneEvent, DigitToEvent) {
    for (const auto& c : kDigits) {
        SCOPED_TRACE(static_cast<int>(c.digit));
        EXPECT_EQ(dtmfDigitToEvent(c.digit), c.event);
    }
}

TEST(TelephoneEvent, EventToDigit) {
    const std::string expected = "0123456789*#ABCDF";
    for (int e = 0; e <= 16; ++e) EXPECT_EQ(dtmfEventToDigit(e), expected[static_cast<size_t>(e)]);
    for (int e : {-1, -100, 17, 255, 1000}) EXPECT_EQ(dtmfEventToDigit(e), '\0');
}

}  // namespace telephone_event_test
} // namespace
} // namespace qvsip
