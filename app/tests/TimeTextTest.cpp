// Duration, call-time, date and clock texts against fixed local times, so the
// day boundaries are checked whatever the machine's time zone.

#include <gtest/gtest.h>

#include <cstdint>

#include "LocalTimeSupport.h"
#include "app/core/TimeText.h"

namespace velphone {
namespace {
namespace time_text_test {

using test::localMs;

TEST(FormatDuration, Table) {
    struct Case { int64_t seconds; const char* text; };
    const Case cases[] = {
        {-5, "00:00"},     {0, "00:00"},       {7, "00:07"},           {59, "00:59"},
        {60, "01:00"},     {3599, "59:59"},    {3600, "1:00:00"},      {93789, "26:03:09"},
        {360000, "100:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatDuration(c.seconds), c.text);
    }
}

TEST(CallTimeText, RelativeToTodaysMidnight) {
    // Wednesday 16 December 2026, 10:00.
    const int64_t now = localMs(2026, 12, 16, 10, 0);
    const int64_t midnight = localMs(2026, 12, 16, 0, 0);
    struct Case { int64_t at; const char* text; };
    const Case cases[] = {
        {midnight, "00:00"},
        {localMs(2026, 12, 16, 9, 59), "09:59"},
        {localMs(2026, 12, 16, 23, 30), "23:30"},  // later today still reads as today
        {localMs(2026, 12, 17, 8, 15), "08:15"},   // the future too
        {midnight - 1000, "Yesterday 23:59"},
        {localMs(2026, 12, 15, 0, 0), "Yesterday 00:00"},
        {localMs(2026, 12, 14, 23, 59), "Mon 23:59"},
        {localMs(2026, 12, 10, 0, 0), "Thu 00:00"},  // six days before today's midnight
        {localMs(2026, 12, 10, 0, 0) - 1000, "9 Dec 2026 23:59"},
        {localMs(2026, 1, 5, 9, 30), "5 Jan 2026 09:30"},
        {localMs(1999, 7, 31, 18, 2), "31 Jul 1999 18:02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(callTimeText(c.at, now), c.text);
    }
}

// Yesterday and the week reach back across the start of a month and a year.
TEST(CallTimeText, DaysBackCrossMonthsAndYears) {
    struct Case { int64_t now; int64_t at; const char* text; };
    const int64_t newYear = localMs(2027, 1, 1, 10, 0);
    const int64_t march = localMs(2026, 3, 1, 10, 0);
    const int64_t leapMarch = localMs(2024, 3, 1, 10, 0);
    const Case cases[] = {
        {newYear, localMs(2026, 12, 31, 23, 59), "Yesterday 23:59"},
        {newYear, localMs(2026, 12, 31, 0, 0), "Yesterday 00:00"},
        {newYear, localMs(2026, 12, 30, 23, 59), "Wed 23:59"},
        {newYear, localMs(2026, 12, 26, 0, 0), "Sat 00:00"},
        {newYear, localMs(2026, 12, 25, 23, 59), "25 Dec 2026 23:59"},
        {march, localMs(2026, 2, 28, 0, 0), "Yesterday 00:00"},
        {march, localMs(2026, 2, 27, 23, 59), "Fri 23:59"},
        {march, localMs(2026, 2, 23, 0, 0), "Mon 00:00"},
        {march, localMs(2026, 2, 22, 23, 59), "22 Feb 2026 23:59"},
        {leapMarch, localMs(2024, 2, 29, 0, 0), "Yesterday 00:00"},
        {leapMarch, localMs(2024, 2, 28, 23, 59), "Wed 23:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(callTimeText(c.at, c.now), c.text);
    }
}

TEST(CallTimeText, WithoutAGivenNowUsesTheClock) {
    const int64_t earlier = localMs(2001, 2, 3, 4, 5);
    EXPECT_EQ(callTimeText(earlier), "3 Feb 2001 04:05");
}

TEST(DateText, DayNameMonthNameAndDay) {
    EXPECT_EQ(dateText(localMs(2026, 12, 13, 12, 0)), "Sunday, December 13");
    EXPECT_EQ(dateText(localMs(2026, 1, 5, 0, 0)), "Monday, January 5");
    EXPECT_EQ(dateText(localMs(2027, 5, 1, 23, 59)), "Saturday, May 1");
    EXPECT_FALSE(dateText().empty());
}

TEST(ClockText, TwelveHourClock) {
    struct Case { int hour; int minute; const char* text; };
    const Case cases[] = {
        {0, 0, "12:00 AM"}, {0, 30, "12:30 AM"}, {9, 5, "9:05 AM"},   {11, 59, "11:59 AM"},
        {12, 0, "12:00 PM"}, {13, 7, "1:07 PM"},  {21, 5, "9:05 PM"},  {23, 59, "11:59 PM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clockText(localMs(2026, 6, 1, c.hour, c.minute)), c.text);
    }
}

}  // namespace time_text_test
} // namespace
} // namespace velphone
