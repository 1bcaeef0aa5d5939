#include "ua/UserAgentImpl.h"

#include "ua/call/Call.h"

namespace qvsip {

void UserAgent::Impl::onRequest(const SipMessage& request, const SipTarget& source, const std::string& key) {}

void UserAgent::Impl::onStrayResponse(const SipMessage& response, const SipTarget& source) {}

void UserAgent::Impl::shutdownCalls() {}

}  // namespace qvsip
