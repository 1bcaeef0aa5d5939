#pragma once

#include <cstdint>

#include "ua/UserAgentImpl.h"

namespace qvsip {

// One presence watcher subscribed to a line. Only its ids so far.
// Thread: the core's EventLoop thread only.
// Owner: the core's watchers map; timers and callbacks carry the id.
struct UserAgent::Impl::Watcher {
    int32_t id = -1;
    int32_t lineId = -1;
};

}  // namespace qvsip
