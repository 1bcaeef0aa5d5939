#pragma once

#include <cstddef>

namespace velphone {

// Longest dial string the core keeps, and the most sent digits it shows: a SIP
// address fits well within it, a pasted document or a key held down does not.
inline constexpr size_t kMaxDialLength = 256;

}  // namespace velphone
