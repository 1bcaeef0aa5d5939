#include "media/StunMessage.h"

#include "foundation/ByteOrder.h"

#include <cstdio>
#include <cstring>

#include "foundation/Crc32.h"
#include "foundation/HmacSha1.h"
#include "foundation/RandomBytes.h"

namespace qvsip {

namespace {

constexpr size_t kHeaderSize = 20;
constexpr uint32_t kFingerprintXor = 0x5354554E;  // "STUN", RFC 5389 section 15.5

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void setLength(std::vector<uint8_t>& out, size_t bodyLength) {
    writeU16(out.data() + 2, static_cast<uint16_t>(bodyLength));
}

}  // namespace

StunMessage::StunMessage(StunClass cls, uint16_t m) : method(m), messageClass(cls) {
    randomBytes(transactionId.data(), transactionId.size());
}

void StunMessage::addAttribute(uint16_t type, std::vector<uint8_t> value) {
    attributes.push_back(StunAttribute{type, std::move(value)});
}

void StunMessage::addBytes(uint16_t type, std::string_view value) {
    addAttribute(type, std::vector<uint8_t>(value.begin(), value.end()));
}

void StunMessage::addUint32(uint16_t type, uint32_t value) {
    std::vector<uint8_t> bytes;
    appendU32(bytes, value);
    addAttribute(type, std::move(bytes));
}

void StunMessage::addUint64(uint16_t type, uint64_t value) {
    std::vector<uint8_t> bytes;
    appendU32(bytes, static_cast<uint32_t>(value >> 32));
    appendU32(bytes, static_cast<uint32_t>(value));
    addAttribute(type, std::move(bytes));
}

std::array<uint8_t, 16> StunMessage::xorKey() const {
    std::array<uint8_t, 16> key{};
    key[0] = 0x21;
    key[1] = 0x12;
    key[2] = 0xA4;
    key[3] = 0x42;
    std::memcpy(key.data() + 4, transactionId.data(), transactionId.size());
    return key;
}

void StunMessage::addXorMappedAddress(const SocketAddress& address) {
    const auto key = xorKey();
    const std::vector<uint8_t> ip = address.addressBytes();
    const size_t n = ip.size();
    std::vector<uint8_t> value;
    value.reserve(4 + n);
    value.push_back(0);
    value.push_back(n == 16 ? 2 : 1);
    appendU16(value, static_cast<uint16_t>(address.port() ^ 0x2112));
    for (size_t i = 0; i < n; ++i) value.push_back(static_cast<uint8_t>(ip[i] ^ key[i]));
    addAttribute(kStunXorMappedAddress, std::move(value));
}

void StunMessage::addErrorCode(int code, const std::string& reason) {
    std::vector<uint8_t> value;
    value.reserve(4 + reason.size());
    value.push_back(0);
    value.push_back(0);
    value.push_back(static_cast<uint8_t>((code / 100) & 7));
    value.push_back(static_cast<uint8_t>(code % 100));
    value.insert(value.end(), reason.begin(), reason.end());
    addAttribute(kStunErrorCode, std::move(value));
}

std::vector<uint8_t> StunMessage::serialize(std::string_view integrityKey, bool fingerprint) const {
    std::vector<uint8_t> out;
    size_t total = kHeaderSize;
    for (const auto& a : attributes) total += 4 + ((a.value.size() + 3) & ~size_t(3));
    out.reserve(total + 24 + 8);

    const uint16_t m = method & 0x0FFF;
    const auto c = static_cast<uint16_t>(messageClass);
    const uint16_t type = static_cast<uint16_t>(((m & 0xF80) << 2) | ((m & 0x70) << 1) | (m & 0xF) |
                                                ((c & 2) << 7) | ((c & 1) << 4));
    appendU16(out, type);
    appendU16(out, 0);
    appendU32(out, STUN_MAGIC_COOKIE);
    out.insert(out.end(), transactionId.begin(), transactionId.end());

    for (const auto& a : attributes) {
        appendU16(out, a.type);
        appendU16(out, static_cast<uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }

    if (!integrityKey.empty()) {
        // RFC 5389 section 15.4: the length covers MESSAGE-INTEGRITY itself.
        setLength(out, out.size() - kHeaderSize + 24);
        HmacSha1 hmac;
        hmac.setKey(reinterpret_cast<const uint8_t*>(integrityKey.data()), integrityKey.size());
        const auto mac = hmac.mac(out.data(), out.size());
        appendU16(out, kStunMessageIntegrity);
        appendU16(out, 20);
        out.insert(out.end(), mac.begin(), mac.end());
    }
    if (fingerprint) {
        setLength(out, out.size() - kHeaderSize + 8);
        const uint32_t crc = crc32(out.data(), out.size(), 0) ^ kFingerprintXor;
        appendU16(out, kStunFingerprint);
        appendU16(out, 4);
        appendU32(out, crc);
    }
    setLength(out, out.size() - kHeaderSize);
    return out;
}

bool isStunPacket(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kHeaderSize || data[0] >= 64) return false;
    if (readU32(data + 4) != STUN_MAGIC_COOKIE) return false;
    const size_t length = readU16(data + 2);
    return length % 4 == 0 && length + kHeaderSize == size;
}

std::optional<StunMessage> StunMessage::parse(const uint8_t* data, size_t size) {
    if (!isStunPacket(data, size)) return std::nullopt;
    StunMessage message;
    const uint16_t t = readU16(data) & 0x3FFF;
    message.method = static_cast<uint16_t>(((t >> 2) & 0xF80) | ((t >> 1) & 0x70) | (t & 0xF));
    message.messageClass = static_cast<StunClass>(((t >> 7) & 2) | ((t >> 4) & 1));
    std::memcpy(message.transactionId.data(), data + 8, 12);

    size_t offset = kHeaderSize;
    while (offset + 4 <= size) {
        const uint16_t type = readU16(data + offset);
        const size_t length = readU16(data + offset + 2);
        if (offset + 4 + length > size) return std::nullopt;
        if (type != kStunMessageIntegrity && type != kStunFingerprint) {
            message.attributes.push_back(
                StunAttribute{type, std::vector<uint8_t>(data + offset + 4, data + offset + 4 + length)});
        }
        offset += 4 + ((length + 3) & ~size_t(3));
    }
    if (offset != size) return std::nullopt;
    return message;
}

const StunAttribute* StunMessage::findAttribute(uint16_t type) const {
    for (const auto& a : attributes) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

std::optional<std::string> StunMessage::attributeString(uint16_t type) const {
    const auto* a = findAttribute(type);
    if (a == nullptr) return std::nullopt;
    return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> StunMessage::attributeUint32(uint16_t type) const {
    const auto* a = findAttribute(type);
    if (a == nullptr || a->value.size() != 4) return std::nullopt;
    return readU32(a->value.data());
}

std::optional<uint64_t> StunMessage::attributeUint64(uint16_t type) const {
    const auto* a = findAttribute(type);
    if (a == nullptr || a->value.size() != 8) return std::nullopt;
    return (uint64_t(readU32(a->value.data())) << 32) | readU32(a->value.data() + 4);
}

std::optional<int> StunMessage::errorCode() const {
    const auto* a = findAttribute(kStunErrorCode);
    if (a == nullptr || a->value.size() < 4) return std::nullopt;
    return (a->value[2] & 7) * 100 + a->value[3];
}

std::optional<SocketAddress> StunMessage::mappedAddress() const {
    const auto* a = findAttribute(kStunMappedAddress);
    if (a == nullptr) return std::nullopt;
    return decodeStunAddress(a->value, nullptr);
}

std::optional<SocketAddress> StunMessage::xorMappedAddress() const {
    const auto* a = findAttribute(kStunXorMappedAddress);
    if (a == nullptr) return std::nullopt;
    const auto key = xorKey();
    return decodeStunAddress(a->value, key.data());
}

std::optional<SocketAddress> decodeStunAddress(const std::vector<uint8_t>& value, const uint8_t* key) {
    if (value.size() < 8) return std::nullopt;
    uint16_t port = readU16(value.data() + 2);
    if (key != nullptr) port ^= readU16(key);
    char text[64];
    if (value[1] == 1) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value[4 + i] ^ (key ? key[i] : 0));
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(b[0]), unsigned(b[1]), unsigned(b[2]),
                      unsigned(b[3]));
    } else if (value[1] == 2) {
        if (value.size() < 20) return std::nullopt;
        uint8_t b[16];
        for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(value[4 + i] ^ (key ? key[i] : 0));
        std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", unsigned(readU16(b)), unsigned(readU16(b + 2)),
                      unsigned(readU16(b + 4)), unsigned(readU16(b + 6)), unsigned(readU16(b + 8)),
                      unsigned(readU16(b + 10)), unsigned(readU16(b + 12)), unsigned(readU16(b + 14)));
    } else {
        return std::nullopt;
    }
    return SocketAddress::parse(text, port);
}

bool verifyStunIntegrity(const uint8_t* data, size_t size, std::string_view key) {
    if (!isStunPacket(data, size)) return false;
    size_t offset = kHeaderSize;
    while (true) {
        if (offset + 4 > size) return false;
        const uint16_t type = readU16(data + offset);
        const size_t length = readU16(data + offset + 2);
        if (offset + 4 + length > size) return false;
        if (type == kStunMessageIntegrity && length == 20) break;
        offset += 4 + ((length + 3) & ~size_t(3));
    }
    // The MAC covers the message up to the attribute, with a length field
    // that ends just after it (RFC 5389 section 15.4).
    uint8_t header[kHeaderSize];
    std::memcpy(header, data, kHeaderSize);
    writeU16(header + 2, static_cast<uint16_t>(offset - kHeaderSize + 24));
    HmacSha1 hmac;
    hmac.setKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    hmac.update(header, kHeaderSize);
    hmac.update(data + kHeaderSize, offset - kHeaderSize);
    const auto mac = hmac.final();
    return constantTimeEqual(mac.data(), data + offset + 4, 20);
}

bool verifyStunFingerprint(const uint8_t* data, size_t size, bool required) {
    if (!isStunPacket(data, size)) return false;
    if (size < 28) return !required;
    const uint8_t* attribute = data + size - 8;
    if (readU16(attribute) != kStunFingerprint || readU16(attribute + 2) != 4) return !required;
    return readU32(attribute + 4) == (crc32(data, size - 8, 0) ^ kFingerprintXor);
}

bool stunHasAttribute(const uint8_t* data, size_t size, uint16_t type) {
    if (data == nullptr || size < 24) return false;
    size_t offset = kHeaderSize;
    while (offset + 4 <= size) {
        const uint16_t t = readU16(data + offset);
        const size_t length = readU16(data + offset + 2);
        if (offset + 4 + length > size) return false;
        if (t == type) return true;
        offset += 4 + ((length + 3) & ~size_t(3));
    }
    return false;
}

}  // namespace qvsip
