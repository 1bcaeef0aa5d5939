#pragma once

#include <cstdint>
#include <string>

namespace qvsip {

// Raises (or resets) the calling thread's priority: 2 time-critical, 1
// highest, anything else normal. False when the system refuses. On Linux this
// is the thread's nice value, never a real-time policy. Thread: any.
bool setCurrentThreadPriority(int level);

// "Windows" on the Windows build, "Linux" on the POSIX build.
const char* platformName();

// The version of the SIP stack.
const char* stackVersion();

// "0x" and the value in lower-case hexadecimal without leading zeros; how
// platform failure codes (HRESULTs) are printed.
std::string hexString(uint32_t value);

}  // namespace qvsip
