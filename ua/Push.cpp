#include "ua/UserAgentImpl.h"

namespace qvsip {

std::string UserAgent::Impl::registerContact(const Line& line, const SipTarget& target) {
    return contactUri(line.config.user, target);
}

PushSupport UserAgent::Impl::parsePushSupport(const SipMessage& response, const std::string& provider) {
    return {};
}

}  // namespace qvsip
