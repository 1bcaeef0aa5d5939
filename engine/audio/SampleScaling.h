#pragma once

#include <cmath>
#include <cstdint>

// Float samples in -1.0 .. 1.0 against the integer formats of the endpoints,
// shared by the two converters.
namespace qvsoftphone {

// Every converter builds its filter with this many zero crossings.
inline constexpr int kZeroCrossings = 12;

inline constexpr float kFromS16 = 1.0f / 32768.0f;
inline constexpr float kFromS32 = 4.656612873077393e-10f;  // 1 / 2^31

// Rounded to nearest and saturated, so +1.0 gives 32767 and -1.0 gives -32768.
inline short toS16(float x) {
    const float scaled = x * 32768.0f;
    if (scaled > 32767.0f) return 32767;
    if (scaled < -32768.0f) return -32768;
    return static_cast<short>(std::lrintf(scaled));
}

inline int32_t toS32(float x) {
    const double clamped = x > 1.0f ? 1.0 : x < -1.0f ? -1.0 : static_cast<double>(x);
    return static_cast<int32_t>(std::lrint(clamped * 2147483647.0));
}

} // namespace qvsoftphone
