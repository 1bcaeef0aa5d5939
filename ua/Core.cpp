#include "ua/UserAgentImpl.h"

#include "ua/Outgoing.h"
#include "ua/Subscription.h"
#include "ua/Watcher.h"
#include "ua/call/Call.h"

namespace qvsip {

UserAgent::Impl::Impl(UserAgentConfig&& configIn)
    : config(std::move(configIn)),
      loop("qvsip-ua"),
      dns(makeDnsClient(config)),
      taskPool(std::make_unique<TaskPool>(2)),
      rtpPorts(config.rtpPortMin, config.rtpPortMax) {}

UserAgent::Impl::~Impl() = default;

bool UserAgent::Impl::start() { return false; }

void UserAgent::Impl::shutdown() {}

UserAgent::Impl::Line* UserAgent::Impl::findLine(int lineId) {
    auto found = lines.find(lineId);
    return found == lines.end() ? nullptr : &found->second;
}

UserAgent::Impl::Call* UserAgent::Impl::findCall(int callId) {
    auto found = calls.find(callId);
    return found == calls.end() ? nullptr : found->second.get();
}

UserAgent::Impl::Call* UserAgent::Impl::findCallByDialog(const std::string& callId, const std::string& localTag) {
    return nullptr;
}

CallInfo UserAgent::Impl::makeCallInfo(const Call& call) const { return {}; }

SipUri UserAgent::Impl::lineUri(const Line& line) { return {}; }

}  // namespace qvsip
