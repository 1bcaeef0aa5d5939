#include "app/core/TimeText.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "foundation/Logger.h"

namespace velphone {

namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whole seconds by truncation toward the past, so a time just before 1970
// does not round into the next second.
std::time_t secondsOf(int64_t milliseconds) {
    int64_t seconds = milliseconds / 1000;
    if (milliseconds % 1000 < 0) --seconds;
    return static_cast<std::time_t>(seconds);
}

std::tm localOf(int64_t milliseconds) {
    return qvsip::detail::localTime(secondsOf(milliseconds));
}

std::string shortName(const char* name) {
    return std::string(name, 3);
}

// Milliseconds of the local midnight that begins the day `daysBack` calendar
// days before the one of `day`: days around a clock change last 23 or 25 hours.
int64_t midnightMs(std::tm day, int daysBack) {
    day.tm_mday -= daysBack;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    // Let the conversion find whether daylight saving time applied at midnight.
    day.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&day)) * 1000;
}

std::string hourMinute(const std::tm& t) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour, t.tm_min);
    return text;
}

} // namespace

std::string formatDuration(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                      static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60));
    }
    return text;
}

std::string callTimeText(int64_t milliseconds) {
    return callTimeText(milliseconds, systemNowMs());
}

std::string callTimeText(int64_t milliseconds, int64_t nowMilliseconds) {
    const std::tm call = localOf(milliseconds);
    const std::string hm = hourMinute(call);

    const std::tm today = localOf(nowMilliseconds);
    if (milliseconds >= midnightMs(today, 0)) return hm;
    if (milliseconds >= midnightMs(today, 1)) return "Yesterday " + hm;
    if (milliseconds >= midnightMs(today, 6)) return shortName(kDays[call.tm_wday % 7]) + " " + hm;
    return std::to_string(call.tm_mday) + " " + shortName(kMonths[call.tm_mon % 12]) + " " +
           std::to_string(call.tm_year + 1900) + " " + hm;
}

std::string dateText() {
    return dateText(systemNowMs());
}

std::string dateText(int64_t nowMilliseconds) {
    const std::tm now = localOf(nowMilliseconds);
    return std::string(kDays[now.tm_wday % 7]) + ", " + kMonths[now.tm_mon % 12] + " " + std::to_string(now.tm_mday);
}

std::string clockText() {
    return clockText(systemNowMs());
}

std::string clockText(int64_t nowMilliseconds) {
    const std::tm now = localOf(nowMilliseconds);
    const int hour12 = now.tm_hour % 12 == 0 ? 12 : now.tm_hour % 12;
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d %s", hour12, now.tm_min, now.tm_hour < 12 ? "AM" : "PM");
    return text;
}

} // namespace velphone
