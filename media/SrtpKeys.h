#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qvsip {

// The SRTP crypto suites offered through SDES; the names are the RFC 4568
// a=crypto suite tokens (RFC 6188 for the 256-bit ones).
enum class SrtpSuite : int32_t {
    AesCm128HmacSha1_80 = 0,
    AesCm128HmacSha1_32 = 1,
    Aes256CmHmacSha1_80 = 2,
    Aes256CmHmacSha1_32 = 3,
};

// The order in which suites are tried when a name is looked up.
inline constexpr std::array<SrtpSuite, 4> srtpSuitePreference = {
    SrtpSuite::AesCm128HmacSha1_80, SrtpSuite::AesCm128HmacSha1_32, SrtpSuite::Aes256CmHmacSha1_80,
    SrtpSuite::Aes256CmHmacSha1_32};

inline constexpr size_t kSrtpMasterSaltLength = 14;

// One direction's master key and salt. A plain value.
struct SrtpKeys {
    SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80;
    std::vector<uint8_t> masterKey;   // 32 bytes for the AES-256 suites, else 16
    std::vector<uint8_t> masterSalt;  // 14 bytes

    bool operator==(const SrtpKeys&) const = default;
};

// 32 for suites 2 and 3, 16 for any other value.
size_t srtpKeyLength(SrtpSuite suite);

// "AES_CM_128_HMAC_SHA1_80" for any value outside the table.
const char* srtpSuiteName(SrtpSuite suite);

// Exact, case-sensitive match against the names in preference order.
std::optional<SrtpSuite> srtpSuiteFromName(std::string_view name);

// A fresh master key and salt from the system's cryptographic generator.
// Thread: any.
SrtpKeys makeSrtpKeys(SrtpSuite suite);

}  // namespace qvsip
