#include "foundation/NetworkInterface.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketHandle.h"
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
        SocketAddress address = socketLocalAddress(static_cast<SocketHandle>(s));
        address.setPort(0);
        if (!address.empty()) result = address;
    }
    closeSocket(static_cast<SocketHandle>(s));
    return result;
}

namespace {

// nullopt when the system call fails; no adapter with an address is an empty
// list.
std::optional<std::vector<AdapterAddresses>> readUpAdapters() {
    ensureWinsock();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG rc;
    do {
        buffer.assign(size, 0);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    } while (rc == ERROR_BUFFER_OVERFLOW);
    if (rc == ERROR_NO_DATA) return std::vector<AdapterAddresses>{};
    if (rc != NO_ERROR) return std::nullopt;

    std::vector<AdapterAddresses> adapters;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        AdapterAddresses& entry = adapters.emplace_back();
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            SocketAddress address = native::fromSockaddr(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength);
            if (!address.empty()) entry.unicast.push_back(address);
        }
        for (auto* server = adapter->FirstDnsServerAddress; server; server = server->Next) {
            SocketAddress address = native::fromSockaddr(server->Address.lpSockaddr, server->Address.iSockaddrLength);
            if (!address.empty()) entry.dnsServers.push_back(address);
        }
    }
    return adapters;
}

}  // namespace

std::vector<AdapterAddresses> upAdapterAddresses() { return readUpAdapters().value_or(std::vector<AdapterAddresses>{}); }

std::optional<std::vector<SocketAddress>> readLocalInterfaceAddresses(bool includeLoopback, bool includeIpv6) {
    const std::optional<std::vector<AdapterAddresses>> adapters = readUpAdapters();
    if (!adapters) return std::nullopt;
    std::vector<SocketAddress> result;
    for (const AdapterAddresses& adapter : *adapters) {
        for (SocketAddress address : adapter.unicast) {
            address.setPort(0);
            if (!isUsableLocalAddress(address, includeLoopback, includeIpv6)) continue;
            if (std::find(result.begin(), result.end(), address) != result.end()) continue;
            result.push_back(address);
        }
    }
    return result;
}

}  // namespace qvsip
