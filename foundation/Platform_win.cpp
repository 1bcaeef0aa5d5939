#include "foundation/Platform.h"

#include <windows.h>

namespace qvsip {

bool setCurrentThreadPriority(int level) {
    const int priority = level == 2 ? THREAD_PRIORITY_TIME_CRITICAL
                         : level == 1 ? THREAD_PRIORITY_HIGHEST
                                      : THREAD_PRIORITY_NORMAL;
    return SetThreadPriority(GetCurrentThread(), priority) != 0;
}

const char* platformName() { return "Windows"; }

}  // namespace qvsip
