#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"

// What SocketAddress and the socket classes need from the platform's socket
// library: its family codes, text conversions and resolver, defined in
// SocketAddressNative.cpp for both builds; everything else about an address
// is plain bytes in SocketAddress.cpp.
namespace qvsip::native {

// sockaddr_in and sockaddr_in6 lay out alike on both platforms (RFC 3493
// section 3.3 without sin_len): a host-order family, the port in network
// order, then the address. SocketAddressNative.cpp checks these against the headers.
inline constexpr std::size_t kFamilyOffset = 0;
inline constexpr std::size_t kPortOffset = 2;
inline constexpr std::size_t kIpv4AddressOffset = 4;
inline constexpr std::size_t kIpv6AddressOffset = 8;
inline constexpr int32_t kIpv4Length = 16;
inline constexpr int32_t kIpv6Length = 28;

// AF_INET or AF_INET6 as this platform numbers them.
uint16_t familyCode(AddressFamily family);

// inet_pton: writes 4 or 16 bytes; false when the text is not that family's
// numeric form.
bool textToAddress(AddressFamily family, const std::string& text, uint8_t* bytes);

// inet_ntop of 4 or 16 bytes; "" when it fails.
std::string addressToText(AddressFamily family, const uint8_t* bytes);

// getaddrinfo: the IPv4 and IPv6 results (of one family when given) in the
// system's order, each address once, at most kMaxLookupAddresses.
inline constexpr std::size_t kMaxLookupAddresses = 16;
std::vector<SocketAddress> lookupAll(const std::string& host, std::optional<AddressFamily> family);

// A SocketAddress holding `length` bytes a socket call wrote; empty when the
// length is not positive or does not fit.
SocketAddress fromSockaddr(const void* sockaddrBytes, long long length);

}  // namespace qvsip::native
