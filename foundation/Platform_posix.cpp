#include "foundation/Platform.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qvsip {

bool setCurrentThreadPriority(int level) {
    // A thread's nice value, not a real-time policy: a real-time thread that
    // spins would starve the whole machine. Lowering the nice value needs
    // privilege, so levels 1 and 2 may be refused.
    const int nice = level == 2 ? -15 : level == 1 ? -5 : 0;
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, thread, nice) == 0;
}

const char* platformName() { return "Linux"; }

}  // namespace qvsip
