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
    size_t remoteIndex = 0;
    uint64_t priority = 0;  // for the agent's role at the last computation
    IcePairState state = IcePairState::Waiting;
    bool nominated = false;
    bool useCandidateReceived = false;  // the peer nominated it while we were controlled
    bool nominating = false;            // our USE-CANDIDATE check is outstanding

    bool operator==(const IceCandidatePair&) const = default;
};

}  // namespace qvsip
