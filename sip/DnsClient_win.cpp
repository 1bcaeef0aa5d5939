#include "sip/DnsClient.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "foundation/SocketStartup.h"

namespace qvsip {

std::vector<SocketAddress> DnsClient::platformNameservers() {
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
    if (rc != NO_ERROR) return {};

    std::vector<SocketAddress> list;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* server = adapter->FirstDnsServerAddress; server; server = server->Next) {
            const int length = server->Address.iSockaddrLength;
            if (length < 1 || length > static_cast<int>(sizeof(SocketAddress::storage))) continue;
            SocketAddress address;
            std::memcpy(address.storage, server->Address.lpSockaddr, length);
            address.length = length;
            appendNameserver(list, address);
        }
    }
    return list;
}

}  // namespace qvsip
