#include "sip/DnsClient.h"

#include "foundation/NetworkInterface.h"

namespace qvsip {

std::vector<SocketAddress> DnsClient::platformNameservers() {
    std::vector<SocketAddress> list;
    for (const AdapterAddresses& adapter : upAdapterAddresses()) {
        for (const SocketAddress& address : adapter.dnsServers) appendNameserver(list, address);
    }
    return list;
}

}  // namespace qvsip
