#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsip {

enum class IcePairState : int32_t {
    Waiting = 0,
    InProgress = 1,
    Succeeded = 2,
    Failed = 3,
};

// One entry of an IceAgent's check list. Indices refer to the agent's local
// and remote candidate lists, which only grow.
struct IceCandidatePair {
    size_t localIndex = 0;  // always a host candidate
    // The local candidate whose address our successful check was answered
    // with (RFC 8445 section 7.2.5.3.2); none (the largest value) until then.
    size_t validLocalIndex = static_cast<size_t>(-1);
    size_t remoteIndex = 0;
    uint64_t priority = 0;  // for the agent's role at the last computation
    IcePairState state = IcePairState::Waiting;
    bool nominated = false;
    bool useCandidateReceived = false;  // the peer nominated it while we were controlled
    bool nominating = false;            // our USE-CANDIDATE check is outstanding

    bool operator==(const IceCandidatePair&) const = default;
};

}  // namespace qvsip
