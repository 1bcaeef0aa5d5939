#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/SipMessage.h"
#include "sip/SipTarget.h"
#include "sip/TransportKind.h"

namespace qvsip {

// RFC 3261 section 18.1.1: with the path MTU unknown, a request larger than
// this goes over a congestion-controlled transport (RFC 3428 section 9 too).
constexpr std::size_t kMaxUdpRequestBytes = 1300;

// A UDP target and a request longer than kMaxUdpRequestBytes on the wire.
bool tooLargeForUdp(const SipMessage& request, const SipTarget& target);

// Replaces the value of the first Via header, keeping every other Via.
// False when the message has no Via.
bool replaceTopVia(SipMessage& message, const std::string& value);

// The request with its top Via naming that transport and, when port is not 0,
// that sent-by port; the branch stays, so the request stays in its
// transaction. Unchanged when it has no Via that parses.
SipMessage withViaTransport(const SipMessage& request, TransportKind kind, std::uint16_t port);

} // namespace qvsip
