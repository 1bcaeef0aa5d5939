#include "ua/ServerHoldOff.h"

#include <algorithm>

#include "sip/TransportKind.h"

namespace qvsip {
namespace {

std::string serverKey(const SipTarget& server) {
    return std::string(toString(server.transport)) + ":" + server.address.toString();
}

}  // namespace

ServerHoldOff::ServerHoldOff(std::chrono::seconds holdOff) : holdOff_(holdOff) {}

std::chrono::seconds ServerHoldOff::failed(const SipTarget& server, Clock::time_point now,
                                           std::optional<int32_t> retryAfterSeconds) {
    if (server.address.empty()) return std::chrono::seconds(0);
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    std::chrono::seconds hold = holdOff_;
    if (retryAfterSeconds) hold = std::clamp(std::chrono::seconds(*retryAfterSeconds), hold, std::max(hold, kMaxHoldOff));
    const std::string key = serverKey(server);
    if (until_.size() >= kMaxHeld && until_.find(key) == until_.end()) {
        until_.erase(std::min_element(until_.begin(), until_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    until_[key] = now + hold;
    return hold;
}

void ServerHoldOff::answered(const SipTarget& server) {
    if (!until_.empty()) until_.erase(serverKey(server));
}

bool ServerHoldOff::held(const SipTarget& server, Clock::time_point now) const {
    const auto found = until_.find(serverKey(server));
    return found != until_.end() && now < found->second;
}

void ServerHoldOff::order(std::vector<SipTarget>& targets, Clock::time_point now) const {
    if (until_.empty()) return;
    std::stable_partition(targets.begin(), targets.end(),
                          [&](const SipTarget& target) { return !held(target, now); });
}

}  // namespace qvsip
