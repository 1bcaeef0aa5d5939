#include "foundation/NetworkInterface.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

#include "foundation/SocketStartup.h"

namespace qvsip {

std::optional<SocketAddress> localAddressToward(const SocketAddress& destination) {
    ensureWinsock();
    if (destination.empty()) return std::nullopt;
    const SOCKET s = ::socket(destination.isIpv6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return std::nullopt;
    std::optional<SocketAddress> result;
    sockaddr_storage native{};
    std::memcpy(&native, destination.storage, sizeof native);
    if (::connect(s, reinterpret_cast<sockaddr*>(&native), destination.length) == 0) {
        sockaddr_storage local{};
        int length = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 && length > 0 &&
            length <= static_cast<int>(sizeof(SocketAddress::storage))) {
            SocketAddress address;
            std::memcpy(address.storage, &local, length);
            address.length = length;
            address.setPort(0);
            result = address;
        }
    }
    ::closesocket(s);
    return result;
}

std::vector<SocketAddress> localInterfaceAddresses(bool includeLoopback, bool includeIpv6) {
    ensureWinsock();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG rc;
    do {
        buffer.assign(size, 0);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    } while (rc == ERROR_BUFFER_OVERFLOW);
    if (rc != NO_ERROR) return {};

    std::vector<SocketAddress> result;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const int length = unicast->Address.iSockaddrLength;
            if (length < 1 || length > static_cast<int>(sizeof(SocketAddress::storage))) continue;
            SocketAddress address;
            std::memcpy(address.storage, unicast->Address.lpSockaddr, length);
            address.length = length;
            address.setPort(0);
            if (!isUsableLocalAddress(address, includeLoopback, includeIpv6)) continue;
            if (std::find(result.begin(), result.end(), address) != result.end()) continue;
            result.push_back(address);
        }
    }
    return result;
}

}  // namespace qvsip
