#include "foundation/ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qvsip {

std::uint32_t currentThreadId() {
    // Cached: the id never changes for a thread and the system call costs more
    // than a log line's formatting.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

} // namespace qvsip
