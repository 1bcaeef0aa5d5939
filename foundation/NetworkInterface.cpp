#include "foundation/NetworkInterface.h"

#include <optional>
#include <string_view>
#include <vector>

namespace qvsip {

std::vector<SocketAddress> localInterfaceAddresses(bool includeLoopback, bool includeIpv6) {
    return readLocalInterfaceAddresses(includeLoopback, includeIpv6).value_or(std::vector<SocketAddress>{});
}

bool isUsableLocalAddress(const SocketAddress& address, bool includeLoopback, bool includeIpv6) {
    const std::string text = address.ipString();
    const std::string_view view = text;
    if (!address.isIpv6()) {
        if (view.starts_with("127.")) return includeLoopback;
        if (view.starts_with("169.254.")) return false;
        return view != "0.0.0.0";
    }
    if (!includeIpv6) return false;
    if (view.starts_with("fe80") || view.starts_with("FE80")) return false;
    if (view == "::1") return includeLoopback;
    return true;
}

}  // namespace qvsip
