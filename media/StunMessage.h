#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketAddress.h"

namespace qvsip {

inline constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;

inline constexpr uint16_t kStunMethodBinding = 0x0001;

// Attribute types of RFC 5389 and RFC 8445 section 16.1.
inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunUsername = 0x0006;
inline constexpr uint16_t kStunMessageIntegrity = 0x0008;
inline constexpr uint16_t kStunErrorCode = 0x0009;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunPriority = 0x0024;
inline constexpr uint16_t kStunUseCandidate = 0x0025;
inline constexpr uint16_t kStunFingerprint = 0x8028;
inline constexpr uint16_t kStunIceControlled = 0x8029;
inline constexpr uint16_t kStunIceControlling = 0x802A;

enum class StunClass : uint8_t {
    Request = 0,
    Indication = 1,
    SuccessResponse = 2,
    ErrorResponse = 3,
};

struct StunAttribute {
    uint16_t type = 0;
    std::vector<uint8_t> value;  // unpadded

    bool operator==(const StunAttribute&) const = default;
};

// One STUN message (RFC 5389) as a plain value. MESSAGE-INTEGRITY and
// FINGERPRINT never appear in `attributes`: serialize() appends them and the
// free verifiers check them on the received bytes.
struct StunMessage {
    uint16_t method = kStunMethodBinding;
    StunClass messageClass = StunClass::Request;
    std::array<uint8_t, 12> transactionId{};
    std::vector<StunAttribute> attributes;

    StunMessage() = default;
    // A fresh transaction id from the system's cryptographic generator.
    StunMessage(StunClass cls, uint16_t method);

    void addAttribute(uint16_t type, std::vector<uint8_t> value);
    void addBytes(uint16_t type, std::string_view value);
    void addUint32(uint16_t type, uint32_t value);
    void addUint64(uint16_t type, uint64_t value);
    void addXorMappedAddress(const SocketAddress& address);
    void addErrorCode(int code, const std::string& reason);

    // An empty key writes no MESSAGE-INTEGRITY.
    std::vector<uint8_t> serialize(std::string_view integrityKey, bool fingerprint) const;

    // Empty when the bytes are not one well-formed STUN message; never throws.
    static std::optional<StunMessage> parse(const uint8_t* data, size_t size);

    const StunAttribute* findAttribute(uint16_t type) const;
    std::optional<std::string> attributeString(uint16_t type) const;
    std::optional<uint32_t> attributeUint32(uint16_t type) const;
    std::optional<uint64_t> attributeUint64(uint16_t type) const;
    std::optional<int> errorCode() const;
    std::optional<SocketAddress> mappedAddress() const;
    std::optional<SocketAddress> xorMappedAddress() const;

    // The 16-byte XOR key of RFC 5389 section 15.2: magic cookie + transaction id.
    std::array<uint8_t, 16> xorKey() const;

    bool operator==(const StunMessage&) const = default;
};

// Reads only the first 8 bytes: tells STUN from RTP and RTCP on a media socket.
bool isStunPacket(const uint8_t* data, size_t size);

// Decodes an address attribute value; `key` (16 bytes) selects the XOR form.
std::optional<SocketAddress> decodeStunAddress(const std::vector<uint8_t>& value, const uint8_t* key);

bool verifyStunIntegrity(const uint8_t* data, size_t size, std::string_view key);
bool verifyStunFingerprint(const uint8_t* data, size_t size, bool required);
bool stunHasAttribute(const uint8_t* data, size_t size, uint16_t type);

}  // namespace qvsip
