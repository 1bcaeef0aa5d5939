#include "foundation/ThreadId.h"

#include <windows.h>

namespace qvsip {

std::uint32_t currentThreadId() {
    return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

} // namespace qvsip
