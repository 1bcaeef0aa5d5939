#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SipUri.h"
#include "foundation/SocketAddress.h"
#include "sip/SipTarget.h"
#include "sip/TransportKind.h"

namespace qvsip {

class DnsClient;

// RFC 3263 server location: a first hop's SIP URI becomes an ordered list of
// targets over the running transports, from NAPTR and SRV records of the
// DnsClient and host addresses of the system resolver (every one of a host).
// Thread: any; resolve() blocks on DNS, so it runs on a TaskPool worker.
// Immutable after construction; several lookups may run at once.
// Owner: the user agent.
class Resolver {
public:
    // dns may be empty (DNS turned off: host names go straight to the system
    // resolver). socketFamily, when given, is the family of the transports'
    // sockets: a host is then taken only with an address of that family, and
    // a host that has none gives way to the next record instead of ending
    // the attempt with an address the sockets cannot reach.
    Resolver(std::shared_ptr<DnsClient> dns, std::vector<TransportKind> transports,
             std::optional<AddressFamily> socketFamily = std::nullopt);

    // Targets in preference order; empty when nothing is found. The host's
    // own address on the default port is taken only when DNS is off or said
    // that the SRV records do not exist (RFC 3263 section 4.2), never when
    // a SRV question went unanswered or its records named no usable address.
    std::vector<SipTarget> resolve(const SipUri& uri) const;

private:
    // False when no server answered the SRV question (time-out, server
    // failure): that is not an answer that the records do not exist. `found`
    // is set when the answer held a record with a target.
    bool srvTargets(const std::string& srvName, TransportKind transport, const std::string& uriHost,
                    std::vector<SipTarget>& out, bool& found) const;
    std::vector<SipTarget> hostTargets(const std::string& host, uint16_t port, TransportKind transport,
                                       const std::string& uriHost) const;
    bool running(TransportKind kind) const;
    TransportKind defaultTransport(std::optional<TransportKind> forced) const;

    std::shared_ptr<DnsClient> dns_;
    std::vector<TransportKind> transports_;
    std::optional<AddressFamily> socketFamily_;
};

// "_sip._tcp.", "_sips._tcp." for TLS, "_sip._udp." for UDP and anything else.
const char* srvPrefix(TransportKind kind);

// The host, with one pair of brackets removed, is a numeric IPv4 or IPv6
// address.
bool isIpLiteral(const std::string& host);

}  // namespace qvsip
