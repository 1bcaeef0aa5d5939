#include "ua/UserAgentImpl.h"

namespace qvsip {

std::pair<std::string, uint16_t> splitHostPort(const std::string& text) { return {text, 0}; }

std::string escapeUriParam(const std::string& value) { return value; }

SipUri UserAgent::Impl::outboundUri(const Line& line, const SipUri& target) const { return target; }

void UserAgent::Impl::resolveAsync(const SipUri& uri, std::function<void(std::vector<SipTarget>)> completion) {}

void UserAgent::Impl::runAsync(std::function<void()> job, std::function<void()> completion) {}

SipTarget UserAgent::Impl::dialogTarget(int lineId, const SipUri& remoteTarget, const std::vector<std::string>& routeSet,
                                        const SipTarget& fallback) {
    return fallback;
}

uint16_t UserAgent::Impl::localPort(TransportKind kind) const { return 0; }

std::string UserAgent::Impl::localHost(const SocketAddress& peer) const { return "127.0.0.1"; }

std::string UserAgent::Impl::viaValue(const SipTarget& target) const { return {}; }

SipMessage UserAgent::Impl::newRequest(const std::string& method, const SipUri& requestUri,
                                       const SipTarget& target) const {
    return SipMessage::makeRequest(method, requestUri);
}

std::string UserAgent::Impl::contactUri(const std::string& user, const SipTarget& target) const { return {}; }

std::optional<SipUri> UserAgent::Impl::targetUri(const Line& line, const std::string& text) { return std::nullopt; }

std::shared_ptr<DnsClient> UserAgent::Impl::makeDnsClient(const UserAgentConfig& config) {
    return std::make_shared<DnsClient>(DnsClient::Config{});
}

std::vector<TransportKind> UserAgent::Impl::enabledTransports() const { return transports.kinds(); }

void UserAgent::Impl::notifyCallUpdated(const Call& call) {}

}  // namespace qvsip
