#include "foundation/SocketAddress.h"

namespace qvsip {

SocketAddress SocketAddress::any(bool ipv6, uint16_t port) {
    auto address = parse(ipv6 ? "::" : "0.0.0.0", port);
    return address ? *address : SocketAddress{};
}

std::string SocketAddress::hostString() const {
    if (empty()) return {};
    std::string text = ipString();
    if (isIpv6()) {
        text.insert(text.begin(), '[');
        text.push_back(']');
    }
    return text;
}

std::string SocketAddress::toString() const {
    return hostString() + ":" + std::to_string(port());
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    if (empty() || other.empty()) return empty() == other.empty();
    return isIpv6() == other.isIpv6() && port() == other.port() && ipString() == other.ipString();
}

}  // namespace qvsip
