#pragma once

#include <cstdint>
#include <string>

#include "foundation/SocketAddress.h"
#include "sip/TransportKind.h"

namespace qvsip {

// Where a SIP message goes or where it came from. A plain value.
struct SipTarget {
    TransportKind transport = TransportKind::UDP;
    SocketAddress address;
    // Number of a stream connection, counted per transport; 0 means any
    // connection to the address may carry the message.
    uint64_t connectionId = 0;
    // The host name the target was resolved from; the TLS server name of a new
    // outgoing connection.
    std::string host;

    // "TCP:192.0.2.1:5060#3": kind, address, and "#" with the connection id when it is not 0.
    std::string toString() const;

    // True when both name the same stream connection. Connection ids are counted
    // per transport, so the id alone does not identify one: #3 of TCP and #3 of
    // TLS are different connections. False when either has no connection id.
    bool sameConnection(const SipTarget& other) const;

    bool operator==(const SipTarget&) const = default;
};

} // namespace qvsip
