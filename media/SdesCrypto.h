#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/SrtpKeys.h"

namespace qvsip {

// The value of one a=crypto attribute (RFC 4568 section 9.1). A plain value.
struct SdesCrypto {
    int32_t tag = 0;
    SrtpKeys keys;
    std::string sessionParams;  // joined by single spaces; not interpreted

    bool operator==(const SdesCrypto&) const = default;
};

// The text after "crypto:"; empty when the line cannot be used (unknown
// suite, wrong key length, an MKI, a bad tag). Never throws, never logs.
std::optional<SdesCrypto> parseCryptoAttribute(std::string_view value);

// Whether the SRTP session keeps to every session parameter of the line
// (RFC 4568 section 6.3): it protects every packet with key derivation rate 0
// and has no FEC, so a parameter that changes that makes the line unusable;
// a window size hint, a FEC order and an optional ("-") parameter change
// nothing.
bool sessionParamsSupported(const SdesCrypto& crypto);

// Tag, suite name and "inline:" with the base64 of key and salt; no lifetime
// or MKI is written.
std::string formatCryptoAttribute(const SdesCrypto& crypto);

}  // namespace qvsip
