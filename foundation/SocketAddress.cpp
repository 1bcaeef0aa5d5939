#include "foundation/SocketAddress.h"

#include <cstring>

#include "foundation/SocketAddressNative.h"
#include "foundation/SocketStartup.h"

namespace qvsip {
namespace {

std::optional<AddressFamily> familyOf(const SocketAddress& address) {
    if (address.empty()) return std::nullopt;
    uint16_t family;
    std::memcpy(&family, address.storage + native::kFamilyOffset, sizeof family);
    if (family == native::familyCode(AddressFamily::Ipv4)) return AddressFamily::Ipv4;
    if (family == native::familyCode(AddressFamily::Ipv6)) return AddressFamily::Ipv6;
    return std::nullopt;
}

size_t addressOffset(AddressFamily family) {
    return family == AddressFamily::Ipv6 ? native::kIpv6AddressOffset : native::kIpv4AddressOffset;
}

size_t addressSize(AddressFamily family) { return family == AddressFamily::Ipv6 ? 16 : 4; }

std::optional<SocketAddress> fromText(AddressFamily family, const std::string& text, uint16_t port) {
    uint8_t bytes[16] = {};
    if (!native::textToAddress(family, text, bytes)) return std::nullopt;
    SocketAddress result;
    const uint16_t code = native::familyCode(family);
    std::memcpy(result.storage + native::kFamilyOffset, &code, sizeof code);
    std::memcpy(result.storage + addressOffset(family), bytes, addressSize(family));
    result.length = family == AddressFamily::Ipv6 ? native::kIpv6Length : native::kIpv4Length;
    result.setPort(port);
    return result;
}

}  // namespace

namespace native {

SocketAddress fromSockaddr(const void* sockaddrBytes, long long length) {
    SocketAddress address;
    if (length <= 0 || length > static_cast<long long>(sizeof address.storage)) return address;
    std::memcpy(address.storage, sockaddrBytes, static_cast<size_t>(length));
    address.length = static_cast<int32_t>(length);
    return address;
}

}  // namespace native

std::optional<SocketAddress> SocketAddress::parse(const std::string& host, uint16_t port) {
    ensureWinsock();
    std::string text = host;
    if (text.size() >= 3 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto v4 = fromText(AddressFamily::Ipv4, text, port)) return v4;
    return fromText(AddressFamily::Ipv6, text, port);
}

SocketAddress SocketAddress::any(bool ipv6, uint16_t port) {
    auto address = parse(ipv6 ? "::" : "0.0.0.0", port);
    return address ? *address : SocketAddress{};
}

std::optional<SocketAddress> SocketAddress::resolve(const std::string& host, uint16_t port,
                                                    std::optional<AddressFamily> family) {
    std::vector<SocketAddress> all = resolveAll(host, port, family);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::vector<SocketAddress> SocketAddress::resolveAll(const std::string& host, uint16_t port,
                                                     std::optional<AddressFamily> family) {
    if (auto numeric = parse(host, port)) return {*numeric};
    ensureWinsock();
    std::vector<SocketAddress> result = native::lookupAll(host, family);
    for (SocketAddress& address : result) address.setPort(port);
    return result;
}

bool SocketAddress::isIpv6() const { return familyOf(*this) == AddressFamily::Ipv6; }

uint16_t SocketAddress::port() const {
    if (!familyOf(*this)) return 0;
    const unsigned char* p = storage + native::kPortOffset;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void SocketAddress::setPort(uint16_t port) {
    if (!familyOf(*this)) return;
    storage[native::kPortOffset] = static_cast<unsigned char>(port >> 8);
    storage[native::kPortOffset + 1] = static_cast<unsigned char>(port & 0xff);
}

std::vector<uint8_t> SocketAddress::addressBytes() const {
    const auto family = familyOf(*this);
    if (!family) return {};
    const unsigned char* p = storage + addressOffset(*family);
    return {p, p + addressSize(*family)};
}

std::string SocketAddress::ipString() const {
    const auto family = familyOf(*this);
    if (!family) return {};
    return native::addressToText(*family, storage + addressOffset(*family));
}

std::string SocketAddress::hostString() const {
    if (empty()) return {};
    std::string text = ipString();
    if (isIpv6()) {
        text.insert(text.begin(), '[');
        text.push_back(']');
    }
    return text;
}

std::string SocketAddress::toString() const {
    return hostString() + ":" + std::to_string(port());
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    if (empty() || other.empty()) return empty() == other.empty();
    return isIpv6() == other.isIpv6() && port() == other.port() && ipString() == other.ipString();
}

}  // namespace qvsip
