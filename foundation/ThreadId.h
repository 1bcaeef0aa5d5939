#pragma once

#include <cstdint>

namespace qvsip {

// The operating system's id of the calling thread (GetCurrentThreadId on
// Windows, gettid on Linux): the number log lines print and the event loop
// compares. Thread: any.
std::uint32_t currentThreadId();

} // namespace qvsip
