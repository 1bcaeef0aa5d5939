#include "foundation/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "foundation/SocketStartup.h"

namespace qvsip {
namespace {

sa_family_t familyOf(const SocketAddress& address) {
    if (address.empty()) return AF_UNSPEC;
    sa_family_t family;
    std::memcpy(&family, address.storage + offsetof(sockaddr, sa_family), sizeof family);
    return family;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(const std::string& host, uint16_t port) {
    ensureWinsock();
    std::string text = host;
    if (text.size() >= 3 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);

    SocketAddress result;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(result.storage, &v4, sizeof v4);
        result.length = sizeof v4;
        return result;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(result.storage, &v6, sizeof v6);
        result.length = sizeof v6;
        return result;
    }
    return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::resolve(const std::string& host, uint16_t port,
                                                    std::optional<AddressFamily> family) {
    if (auto numeric = parse(host, port)) return numeric;
    ensureWinsock();
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = !family ? AF_UNSPEC : *family == AddressFamily::Ipv6 ? AF_INET6 : AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<SocketAddress> result;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen == 0 || entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
        SocketAddress address;
        std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = static_cast<int32_t>(entry->ai_addrlen);
        address.setPort(port);
        result = address;
        break;
    }
    freeaddrinfo(list);
    return result;
}

bool SocketAddress::isIpv6() const { return familyOf(*this) == AF_INET6; }

uint16_t SocketAddress::port() const {
    switch (familyOf(*this)) {
        case AF_INET: {
            sockaddr_in v4;
            std::memcpy(&v4, storage, sizeof v4);
            return ntohs(v4.sin_port);
        }
        case AF_INET6: {
            sockaddr_in6 v6;
            std::memcpy(&v6, storage, sizeof v6);
            return ntohs(v6.sin6_port);
        }
        default: return 0;
    }
}

void SocketAddress::setPort(uint16_t port) {
    const uint16_t network = htons(port);
    switch (familyOf(*this)) {
        case AF_INET: std::memcpy(storage + offsetof(sockaddr_in, sin_port), &network, sizeof network); break;
        case AF_INET6: std::memcpy(storage + offsetof(sockaddr_in6, sin6_port), &network, sizeof network); break;
        default: break;
    }
}

std::vector<uint8_t> SocketAddress::addressBytes() const {
    switch (familyOf(*this)) {
        case AF_INET: {
            const unsigned char* p = storage + offsetof(sockaddr_in, sin_addr);
            return {p, p + 4};
        }
        case AF_INET6: {
            const unsigned char* p = storage + offsetof(sockaddr_in6, sin6_addr);
            return {p, p + 16};
        }
        default: return {};
    }
}

std::string SocketAddress::ipString() const {
    char text[INET6_ADDRSTRLEN] = {};
    switch (familyOf(*this)) {
        case AF_INET: {
            sockaddr_in v4;
            std::memcpy(&v4, storage, sizeof v4);
            if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return {};
            return text;
        }
        case AF_INET6: {
            sockaddr_in6 v6;
            std::memcpy(&v6, storage, sizeof v6);
            if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return {};
            return text;
        }
        default: return {};
    }
}

}  // namespace qvsip
