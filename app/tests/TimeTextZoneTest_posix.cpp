// Call-time texts on the days around the clock changes, in zones of their
// own (POSIX TZ rules, which need no time-zone database): yesterday and the
// week before are calendar days, 23 or 25 hours long.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "LocalTimeSupport.h"
#include "app/core/TimeText.h"

namespace velphone {
namespace {
namespace time_text_zone_test {

// Sets TZ for its lifetime and restores what was there.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) before_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (before_)
            ::setenv("TZ", before_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> before_;
};

// A local time in the zone in force; never an hour a clock change skips or
// repeats.
struct Moment { int year, month, day, hour, minute; };
int64_t msOf(const Moment& m) { return test::localMs(m.year, m.month, m.day, m.hour, m.minute); }

struct Case {
    const char* zone;
    Moment now;
    Moment call;
    const char* text;
};

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Berlin changes on 29 March and 25 October 2026, New York on 8 March and
// 1 November 2026 (all Sundays).
const Case kCases[] = {
    // The day after a 23-hour Sunday: Saturday is two days back.
    {kBerlin, {2026, 3, 30, 10, 0}, {2026, 3, 28, 23, 30}, "Sat 23:30"},
    {kBerlin, {2026, 3, 30, 10, 0}, {2026, 3, 29, 0, 30}, "Yesterday 00:30"},
    {kBerlin, {2026, 3, 30, 10, 0}, {2026, 3, 29, 23, 59}, "Yesterday 23:59"},
    {kNewYork, {2026, 3, 9, 10, 0}, {2026, 3, 7, 23, 30}, "Sat 23:30"},
    {kNewYork, {2026, 3, 9, 10, 0}, {2026, 3, 8, 0, 30}, "Yesterday 00:30"},
    // The day after a 25-hour Sunday: all of Sunday is yesterday.
    {kBerlin, {2026, 10, 26, 10, 0}, {2026, 10, 25, 0, 30}, "Yesterday 00:30"},
    {kBerlin, {2026, 10, 26, 10, 0}, {2026, 10, 24, 23, 30}, "Sat 23:30"},
    {kNewYork, {2026, 11, 2, 10, 0}, {2026, 11, 1, 0, 30}, "Yesterday 00:30"},
    {kNewYork, {2026, 11, 2, 10, 0}, {2026, 11, 1, 23, 59}, "Yesterday 23:59"},
    // The week's first day is six calendar days back, across the change.
    {kBerlin, {2026, 4, 4, 10, 0}, {2026, 3, 29, 0, 30}, "Sun 00:30"},
    {kBerlin, {2026, 4, 4, 10, 0}, {2026, 3, 28, 23, 30}, "28 Mar 2026 23:30"},
    {kBerlin, {2026, 10, 31, 10, 0}, {2026, 10, 25, 0, 30}, "Sun 00:30"},
    {kNewYork, {2026, 11, 7, 10, 0}, {2026, 10, 31, 23, 30}, "31 Oct 2026 23:30"},
    {kNewYork, {2026, 11, 7, 10, 0}, {2026, 11, 1, 0, 30}, "Sun 00:30"},
    // The change day itself is today.
    {kBerlin, {2026, 3, 29, 10, 0}, {2026, 3, 29, 0, 30}, "00:30"},
    {kNewYork, {2026, 11, 1, 10, 0}, {2026, 10, 31, 23, 30}, "Yesterday 23:30"},
};

TEST(CallTimeTextAcrossClockChanges, YesterdayIsTheCalendarDayBefore) {
    for (const Case& c : kCases) {
        const ZoneScope zone(c.zone);
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now.month) + "/" + std::to_string(c.now.day) +
                     " -> " + c.text);
        EXPECT_EQ(callTimeText(msOf(c.call), msOf(c.now)), c.text);
    }
}

} // namespace time_text_zone_test
} // namespace
} // namespace velphone
