#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/SipMessage.h"

namespace qvsip {

// A Session-Expires header (RFC 4028 section 4): the interval in seconds and
// the refresher, lower-cased ("uac", "uas", or empty when not named).
struct SessionExpiresValue {
    int32_t interval = 0;
    std::string refresher;

    bool operator==(const SessionExpiresValue&) const = default;
};

// The first Session-Expires header; empty when there is none or its interval
// is not a number from 1 to the largest 32-bit signed value.
std::optional<SessionExpiresValue> parseSessionExpires(const SipMessage& message);

// 422 answers taken to one INVITE or re-offer, each retried with the larger
// Min-SE it names.
inline constexpr int32_t kMaxSessionRetries = 2;

// A Min-SE value from a peer: a number from 1 to the largest interval we
// accept; empty otherwise.
std::optional<int32_t> parseMinSe(const SipMessage& message);

}  // namespace qvsip
