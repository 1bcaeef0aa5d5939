#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvsip {

// The SIP transports this stack speaks; the value indexes the TransportTable.
enum class TransportKind : int32_t {
    UDP = 0,
    TCP = 1,
    TLS = 2,
};

// "UDP", "TCP" or "TLS"; any value outside the enumeration prints as "UDP".
const char* toString(TransportKind kind);

// "udp", "tcp" or "tls" in any letter case; anything else (blanks included) is empty.
std::optional<TransportKind> parseTransport(std::string_view name);

} // namespace qvsip
