#pragma once

// Local dates and times for the time-text tests, in the zone in force.

#include <cstdint>
#include <ctime>

namespace velphone::test {

// Milliseconds since 1970 of a local date and time.
inline int64_t localMs(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

} // namespace velphone::test
