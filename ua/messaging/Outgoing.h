#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/SipMessage.h"
#include "sip/DigestAuthenticator.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

// One out-of-dialog request (MESSAGE, SUBSCRIBE, PUBLISH) on its way: the
// request as it will be sent, the resolved addresses it tries in turn, and the
// digest answers made so far. UserAgent::Impl::sendOutgoing rewrites Via,
// Contact, CSeq and the credentials in place.
// Thread: the core's EventLoop thread only.
// Owner: made with make_shared, shared by the sender and the callbacks of its
// client transactions; it goes when the last of them lets go, after its
// callback has run once (or never, when the core stopped first).
struct UserAgent::Impl::Outgoing {
    // The final response (null when none came: time-out, transport failure, no
    // target left), the request as last sent, and where it last went (empty
    // when it was sent nowhere).
    using Callback = std::function<void(const SipMessage* response, const SipMessage& request,
                                        const SipTarget& target)>;

    int32_t lineId = -1;
    SipMessage request;
    std::vector<SipTarget> targets;
    size_t targetIndex = 0;
    // The targets were put in the order of the servers' hold-off.
    bool ordered = false;
    // The server the request last went to answered it with a provisional.
    bool provisionalReceived = false;
    DigestAuthenticator auth;
    DigestAttempt attempt;
    // Set for a request of a dialog (see throughOwnServer).
    std::optional<UserAgent::Impl::DialogOrigin> dialog;
    Callback callback;
};

}  // namespace qvsip
