#include "foundation/SocketAddressNative.h"

// Winsock and the POSIX socket API spell these calls and structures alike.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstddef>

namespace qvsip::native {

static_assert(sizeof(sockaddr::sa_family) == 2 && offsetof(sockaddr, sa_family) == kFamilyOffset);
static_assert(offsetof(sockaddr_in, sin_port) == kPortOffset && offsetof(sockaddr_in6, sin6_port) == kPortOffset);
static_assert(offsetof(sockaddr_in, sin_addr) == kIpv4AddressOffset && sizeof(sockaddr_in) == kIpv4Length);
static_assert(offsetof(sockaddr_in6, sin6_addr) == kIpv6AddressOffset && sizeof(sockaddr_in6) == kIpv6Length);
static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::storage));

uint16_t familyCode(AddressFamily family) { return family == AddressFamily::Ipv6 ? AF_INET6 : AF_INET; }

bool textToAddress(AddressFamily family, const std::string& text, uint8_t* bytes) {
    return inet_pton(familyCode(family), text.c_str(), bytes) == 1;
}

std::string addressToText(AddressFamily family, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(familyCode(family), bytes, text, sizeof text)) return {};
    return text;
}

std::vector<SocketAddress> lookupAll(const std::string& host, std::optional<AddressFamily> family) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = family ? familyCode(*family) : AF_UNSPEC;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return {};
    std::vector<SocketAddress> result;
    for (addrinfo* entry = list; entry && result.size() < kMaxLookupAddresses; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address = fromSockaddr(entry->ai_addr, entry->ai_addrlen);
        if (!address.empty() && std::find(result.begin(), result.end(), address) == result.end())
            result.push_back(address);
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace qvsip::native
