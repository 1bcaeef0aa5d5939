#pragma once

#include <optional>
#include <vector>

#include "foundation/SocketAddress.h"

namespace qvsip {

// The local address the system would send from toward the destination, port
// 0. A datagram socket is connected, which sends nothing. Thread: any.
std::optional<SocketAddress> localAddressToward(const SocketAddress& destination);

// Usable unicast addresses of the adapters that are up, port 0, without
// duplicates, in adapter order then address order. Blocks briefly; call it
// from a worker. Thread: any.
std::vector<SocketAddress> localInterfaceAddresses(bool includeLoopback, bool includeIpv6);
// The same, but nullopt when the system could not be asked (out of memory or
// of descriptors): a failed read is not a host without addresses.
std::optional<std::vector<SocketAddress>> readLocalInterfaceAddresses(bool includeLoopback, bool includeIpv6);

// The text filter applied to every interface address: no 169.254.x.x, no
// 0.0.0.0, no fe80 link-local; loopback and IPv6 only on request.
bool isUsableLocalAddress(const SocketAddress& address, bool includeLoopback, bool includeIpv6);

// One adapter that is up, as GetAdaptersAddresses lists it: its unicast
// addresses and its DNS servers, ports as the system gives them.
struct AdapterAddresses {
    std::vector<SocketAddress> unicast;
    std::vector<SocketAddress> dnsServers;
};

// Windows builds only: the adapters that are up, in the system's order; empty
// when the system call fails. Blocks briefly. Thread: any.
std::vector<AdapterAddresses> upAdapterAddresses();

}  // namespace qvsip
