#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/NameAddr.h"
#include "foundation/SipUri.h"
#include "media/IceConfig.h"
#include "media/SrtpSession.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

// One INVITE dialog of the user agent. Only the fields the snapshot and the
// lookups read exist so far; call control adds the rest.
// Thread: the core's EventLoop thread only.
// Owner: the core's calls map alone; timers and callbacks carry the call id.
struct UserAgent::Impl::Call {
    int32_t id = -1;
    int32_t lineId = -1;
    bool incoming = false;
    CallState state = CallState::Calling;
    int32_t statusCode = 0;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    NameAddr localAddr;
    NameAddr remoteAddr;
    SipUri remoteTarget;
    SipTarget target;
    bool provisionalReceived = false;
    std::string serverTxKey;
    int32_t sessionExpires = 0;
    bool sessionRefresher = false;
    int32_t sessionRefreshCount = 0;
    bool localHold = false;
    bool remoteHold = false;
    std::string codec;
    std::shared_ptr<SrtpSession> srtpSession;
    bool remoteIce = false;
    IceState iceState = IceState::New;
    int32_t referCallId = -1;
    int32_t replacesCallId = -1;
};

}  // namespace qvsip
