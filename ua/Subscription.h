#pragma once

#include <cstdint>

#include "ua/UserAgentImpl.h"

namespace qvsip {

// One client subscription. Only its ids so far.
// Thread: the core's EventLoop thread only.
// Owner: the core's subscriptions map; timers and callbacks carry the id.
struct UserAgent::Impl::Subscription {
    int32_t id = -1;
    int32_t lineId = -1;
};

}  // namespace qvsip
