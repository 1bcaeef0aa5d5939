#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/SocketAddress.h"

namespace qvsip {

enum class IceCandidateType : int32_t {
    Host = 0,
    ServerReflexive = 1,
    PeerReflexive = 2,
    Relay = 3,
};

// "host", "srflx", "prflx" or "relay"; anything unknown prints as "host".
const char* toString(IceCandidateType type);

// One ICE candidate (RFC 8445), UDP only. A plain value; the agent keeps its
// candidates in vectors and refers to them by index.
struct IceCandidate {
    std::string foundation;
    int32_t componentId = 1;
    std::string transport = "UDP";
    uint32_t priority = 0;
    SocketAddress address;
    IceCandidateType type = IceCandidateType::Host;
    // raddr/rport: the base of a reflexive candidate; none on host candidates.
    std::optional<SocketAddress> relatedAddress;

    bool operator==(const IceCandidate&) const = default;
};

// RFC 8445 section 5.1.2.1.
uint32_t candidatePriority(IceCandidateType type, uint16_t localPreference, int componentId);

// RFC 8445 section 6.1.2.3, seen from an agent in the given role: the same
// number on both sides of a call.
uint64_t icePairPriority(bool controlling, const IceCandidate& local, const IceCandidate& remote);

// CRC-32 of "type|base|server" modulo 10^8, in decimal.
std::string iceFoundation(std::string_view typeText, const std::string& baseAddress, const std::string& serverText);

// The value of an SDP "candidate" attribute; also accepts the text behind
// "candidate:" and a whole "a=candidate:" line. Empty when not acceptable.
std::optional<IceCandidate> parseIceCandidate(std::string_view value);

// The attribute value alone, without "a=candidate:".
std::string formatIceCandidate(const IceCandidate& candidate);

}  // namespace qvsip
