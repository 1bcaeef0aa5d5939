#include "media/RtpPacket.h"

#include "foundation/ByteOrder.h"

namespace qvsip {
namespace {

size_t extensionWireSize(const RtpPacket& p) {
    return p.hasExtension ? 4 + (p.extension.size() + 3) / 4 * 4 : 0;
}

}  // namespace

std::optional<RtpPacket> RtpPacket::parse(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 12 || (data[0] >> 6) != 2) return std::nullopt;
    RtpPacket p;
    p.padding = (data[0] & 0x20) != 0;
    p.hasExtension = (data[0] & 0x10) != 0;
    const size_t cc = data[0] & 0x0F;
    p.marker = (data[1] & 0x80) != 0;
    p.payloadType = data[1] & 0x7F;
    p.sequence = readU16(data + 2);
    p.timestamp = readU32(data + 4);
    p.ssrc = readU32(data + 8);

    size_t header = 12 + 4 * cc;
    if (size < header) return std::nullopt;
    p.csrcs.reserve(cc);
    for (size_t i = 0; i < cc; ++i) p.csrcs.push_back(readU32(data + 12 + 4 * i));

    if (p.hasExtension) {
        if (size < header + 4) return std::nullopt;
        p.extensionProfile = readU16(data + header);
        const size_t words = readU16(data + header + 2);
        const size_t body = header + 4;
        header = body + 4 * words;
        if (header > size) return std::nullopt;
        p.extension.assign(data + body, data + header);
    }

    size_t end = size;
    if (p.padding) {
        const size_t n = data[size - 1];
        if (n == 0 || header + n > size) return std::nullopt;
        end = size - n;
    }
    p.payload.assign(data + header, data + end);
    return p;
}

size_t RtpPacket::serializeTo(uint8_t* out, size_t capacity) const {
    const size_t extensionSize = extensionWireSize(*this);
    // The CSRC count and the extension length word have no room for more.
    if (csrcs.size() > 15 || (extension.size() + 3) / 4 > 0xFFFF) return 0;
    const size_t total = 12 + 4 * csrcs.size() + extensionSize + payload.size();
    if (out == nullptr || capacity < total) return 0;

    out[0] = static_cast<uint8_t>((hasExtension ? 0x90 : 0x80) | csrcs.size());
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    writeU16(out + 2, sequence);
    writeU32(out + 4, timestamp);
    writeU32(out + 8, ssrc);
    size_t at = 12;
    for (uint32_t csrc : csrcs) {
        writeU32(out + at, csrc);
        at += 4;
    }
    if (hasExtension) {
        const size_t words = (extension.size() + 3) / 4;
        writeU16(out + at, extensionProfile);
        writeU16(out + at + 2, static_cast<uint16_t>(words));
        at += 4;
        for (size_t i = 0; i < words * 4; ++i) out[at + i] = i < extension.size() ? extension[i] : 0;
        at += words * 4;
    }
    for (size_t i = 0; i < payload.size(); ++i) out[at + i] = payload[i];
    return total;
}

std::vector<uint8_t> RtpPacket::serialize() const {
    std::vector<uint8_t> out(20 + 4 * csrcs.size() + extensionWireSize(*this) + payload.size());
    out.resize(serializeTo(out.data(), out.size()));
    return out;
}

bool isRtcpPacket(const uint8_t* data, size_t size) {
    return data != nullptr && size >= 8 && (data[0] >> 6) == 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace qvsip
