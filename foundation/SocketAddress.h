#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsip {

enum class AddressFamily { Ipv4, Ipv6 };

// One IPv4 or IPv6 address with a port: the one network-address type of the
// stack. A plain value; `storage` holds the platform's socket address (family,
// port in network byte order, address bytes) and `length` how many of its
// bytes are meaningful; length 0 is the empty address.
// Thread: any; resolve() blocks on the system resolver.
struct SocketAddress {
    alignas(8) unsigned char storage[128] = {};
    int32_t length = 0;

    SocketAddress() = default;

    // Numeric IPv4 or IPv6 text only, one pair of surrounding brackets
    // removed; no trimming, no scope suffix, no name lookup.
    static std::optional<SocketAddress> parse(const std::string& host, uint16_t port);
    // "::" or "0.0.0.0" with the port.
    static SocketAddress any(bool ipv6, uint16_t port);
    // Numeric text first, else a blocking getaddrinfo taking the first IPv4 or
    // IPv6 result (optionally of one family).
    static std::optional<SocketAddress> resolve(const std::string& host, uint16_t port,
                                                std::optional<AddressFamily> family = std::nullopt);
    // The same with every address the lookup gave, in its order, each once;
    // empty when there is none.
    static std::vector<SocketAddress> resolveAll(const std::string& host, uint16_t port,
                                                 std::optional<AddressFamily> family = std::nullopt);

    bool empty() const { return length == 0; }
    bool isIpv6() const;
    uint16_t port() const;
    void setPort(uint16_t port);

    // The 4 or 16 address bytes in network order; empty for an empty address.
    std::vector<uint8_t> addressBytes() const;

    // Numeric text without brackets or port; "" when empty.
    std::string ipString() const;
    // ipString(), bracketed for IPv6: the form written into URIs and Via.
    std::string hostString() const;
    // hostString() + ':' + port (":0" for an empty address).
    std::string toString() const;

    // Same family, port and numeric text; flow information and scope id take
    // no part. Two empty addresses are equal.
    bool operator==(const SocketAddress& other) const;
};

}  // namespace qvsip
