#include "sip/TransportKind.h"

#include "foundation/TextUtil.h"

namespace qvsip {

const char* toString(TransportKind kind)
{
    switch (kind) {
    case TransportKind::TCP: return "TCP";
    case TransportKind::TLS: return "TLS";
    default: return "UDP";
    }
}

std::optional<TransportKind> parseTransport(std::string_view name)
{
    if (iequals(name, "udp")) return TransportKind::UDP;
    if (iequals(name, "tcp")) return TransportKind::TCP;
    if (iequals(name, "tls")) return TransportKind::TLS;
    return std::nullopt;
}

} // namespace qvsip
