#pragma once

// One Via header value: sent-protocol, sent-by and parameters.
// A plain value type; thread: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipParam.h"

namespace qvsip {

struct SipVia {
    std::string protocol = "SIP";
    std::string version = "2.0";
    // Upper case after parsing.
    std::string transport = "UDP";
    // The sent-by host as written; an IPv6 reference keeps its brackets.
    std::string host;
    // 0 when no port was written.
    uint16_t port = 0;
    // branch, received, rport and any other, in the order written.
    std::vector<SipParam> params;

    static std::optional<SipVia> parse(std::string_view text);
    std::string toString() const;

    // host:port with the host lower-cased and the transport's default port
    // when none was written: the sent-by part of a server transaction key.
    std::string sentBy() const;

    // The first branch begins with the RFC 3261 magic cookie "z9hG4bK".
    bool hasRfc3261Branch() const;

    bool operator==(const SipVia&) const = default;
};

}  // namespace qvsip
