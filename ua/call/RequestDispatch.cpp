#include "ua/UserAgentImpl.h"

#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "ua/call/Call.h"

namespace qvsip {

// No request is served yet: every one that expects an answer gets 501, so the
// peer learns at once instead of retransmitting until its time-out.
void UserAgent::Impl::onRequest(const SipMessage& request, const SipTarget& source, const std::string& key) {
    if (request.method == "ACK" || !transactions) return;
    std::string toTag;
    if (std::optional<NameAddr> to = request.to()) toTag = findParam(to->params, "tag").value_or("");
    if (toTag.empty()) toTag = randomToken(10);
    SipMessage response = SipMessage::createResponse(request, 501, "", toTag);
    response.addHeader("User-Agent", config.userAgent);
    transactions->sendResponse(key, response);
}

UserAgent::Impl::Call* UserAgent::Impl::findDialogCall(const SipMessage& request) { return nullptr; }

void UserAgent::Impl::onCancel(const SipMessage& cancel, const std::string& txKey) {}

// Retransmitted 2xx to INVITEs are all that arrive here, and no call sends one.
void UserAgent::Impl::onStrayResponse(const SipMessage& response, const SipTarget& source) {}

// shutdownCalls lives in Ending.cpp (BYE / 480 / CANCEL of the calls still up).

}  // namespace qvsip
