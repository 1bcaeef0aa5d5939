#pragma once

#include <cstdint>

#include "ua/UserAgentImpl.h"

namespace qvsip {

// A pending out-of-dialog request (MESSAGE, SUBSCRIBE, PUBLISH) and the sender
// state that tries its targets in turn. Only the line it belongs to so far.
// Thread: the core's EventLoop thread only.
// Owner: shared by the sender and its transaction callbacks.
struct UserAgent::Impl::Outgoing {
    int32_t lineId = -1;
};

}  // namespace qvsip
