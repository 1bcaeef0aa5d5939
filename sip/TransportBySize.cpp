#include "sip/TransportBySize.h"

#include "foundation/SipHeader.h"
#include "foundation/TextUtil.h"

namespace qvsip {

bool tooLargeForUdp(const SipMessage& request, const SipTarget& target) {
    if (!request.isRequest || target.transport != TransportKind::UDP) return false;
    if (request.body.size() > kMaxUdpRequestBytes) return true;
    return request.toString().size() > kMaxUdpRequestBytes;
}

bool replaceTopVia(SipMessage& message, const std::string& value) {
    for (SipHeader& header : message.headers) {
        if (!iequals(header.name, "Via")) continue;
        header.value = value;
        return true;
    }
    return false;
}

SipMessage withViaTransport(const SipMessage& request, TransportKind kind, std::uint16_t port) {
    SipMessage moved = request;
    std::optional<SipVia> via = request.topVia();
    if (!via) return moved;
    via->transport = toString(kind);
    if (port != 0) via->port = port;
    replaceTopVia(moved, via->toString());
    return moved;
}

} // namespace qvsip
