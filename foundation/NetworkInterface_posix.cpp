#include "foundation/NetworkInterface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SocketHandle.h"
#include "foundation/SocketStartup.h"

namespace qvsip {

std::optional<SocketAddress> localAddressToward(const SocketAddress& destination) {
    ensureWinsock();
    if (destination.empty()) return std::nullopt;
    const int fd = ::socket(destination.isIpv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<SocketAddress> result;
    sockaddr_storage native{};
    std::memcpy(&native, destination.storage, sizeof native);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&native), static_cast<socklen_t>(destination.length)) == 0) {
        SocketAddress address = socketLocalAddress(fd);
        address.setPort(0);
        if (!address.empty()) result = address;
    }
    closeSocket(fd);
    return result;
}

std::optional<std::vector<SocketAddress>> readLocalInterfaceAddresses(bool includeLoopback, bool includeIpv6) {
    ensureWinsock();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;

    // getifaddrs lists by family; regroup by interface, in order of first
    // appearance, so the order is adapter first, then address.
    std::vector<std::string> names;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_name && std::find(names.begin(), names.end(), entry->ifa_name) == names.end())
            names.emplace_back(entry->ifa_name);
    }
    std::vector<SocketAddress> result;
    for (const std::string& name : names) {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_name || name != entry->ifa_name || !entry->ifa_addr) continue;
            if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
            const int family = entry->ifa_addr->sa_family;
            const size_t length = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
            if (length == 0) continue;
            SocketAddress address;
            std::memcpy(address.storage, entry->ifa_addr, length);
            address.length = static_cast<int32_t>(length);
            address.setPort(0);
            if (!isUsableLocalAddress(address, includeLoopback, includeIpv6)) continue;
            if (std::find(result.begin(), result.end(), address) != result.end()) continue;
            result.push_back(address);
        }
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace qvsip
