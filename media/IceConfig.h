#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsip {

// The ICE settings of the user agent's configuration, given whole to every
// call's IceAgent.
struct IceConfig {
    // "host" or "host:port"; a bracketed IPv6 address may carry a port too.
    std::vector<std::string> stunServers;
    int32_t gatheringTimeoutMs = 1000;
    int32_t checkPacingMs = 20;  // Ta
    int32_t checkRetransmitMs = 200;
    int32_t maxCheckRetransmits = 6;
    int32_t nominationWaitMs = 300;
    int32_t checkingTimeoutMs = 10000;
    int32_t keepaliveIntervalMs = 15000;
    // RFC 8445 section 6.1.2.5: the check list is limited, so that a peer's
    // offer cannot aim our checks at as many addresses as it lists.
    int32_t maxCandidatePairs = 100;
    bool useIpv6 = true;
    bool includeLoopback = false;

    bool operator==(const IceConfig&) const = default;
};

enum class IceState : int32_t {
    New = 0,
    Gathering = 1,
    Checking = 2,
    Connected = 3,
    Completed = 4,
    Failed = 5,
};

// The name the log prints; unknown values print as "New".
const char* toString(IceState state);

}  // namespace qvsip
