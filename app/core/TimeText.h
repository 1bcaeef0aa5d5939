#pragma once

#include <cstdint>
#include <string>

// The time texts the phone page and the book page show: local time, fixed
// English day and month names, never localised.
// Thread: any; each call reads the system clock and the local time zone.

namespace velphone {

// Seconds as "%02d:%02d" below an hour, "%d:%02d:%02d" from an hour up;
// negative values count as 0.
std::string formatDuration(int64_t seconds);

// When a recent call happened, relative to today: "14:05", "Yesterday 14:05",
// "Mon 14:05" within the last week, else "5 Jan 2026 09:30".
std::string callTimeText(int64_t milliseconds);
// The same against a given now (milliseconds since 1970), for a fixed clock.
std::string callTimeText(int64_t milliseconds, int64_t nowMilliseconds);

// "Sunday, December 13".
std::string dateText();
std::string dateText(int64_t nowMilliseconds);

// "9:05 PM", "12:30 AM".
std::string clockText();
std::string clockText(int64_t nowMilliseconds);

} // namespace velphone
