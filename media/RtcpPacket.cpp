#include "media/RtcpPacket.h"

#include "foundation/ByteOrder.h"

#include <algorithm>
#include <chrono>

namespace qvsip {
namespace {

constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970

void padToWord(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// The length field counts 32-bit words minus one (RFC 3550 section 6.4.1).
void finishPacket(std::vector<uint8_t>& out, size_t start) {
    const size_t words = (out.size() - start) / 4 - 1;
    out[start + 2] = static_cast<uint8_t>(words >> 8);
    out[start + 3] = static_cast<uint8_t>(words);
}

void writeReport(std::vector<uint8_t>& out, const RtcpPacket& p) {
    const bool sr = p.type == 200 && p.hasSenderInfo;
    const size_t count = std::min<size_t>(p.reportBlocks.size(), 31);
    const size_t start = out.size();
    out.push_back(static_cast<uint8_t>(0x80 | count));
    out.push_back(sr ? 200 : 201);
    out.push_back(0);
    out.push_back(0);
    appendU32(out, p.ssrc);
    if (sr) {
        appendU32(out, p.ntpSeconds);
        appendU32(out, p.ntpFraction);
        appendU32(out, p.rtpTimestamp);
        appendU32(out, p.senderPacketCount);
        appendU32(out, p.senderOctetCount);
    }
    for (size_t i = 0; i < count; ++i) appendReportBlock(out, p.reportBlocks[i]);
    finishPacket(out, start);
}

void writeSdes(std::vector<uint8_t>& out, const RtcpPacket& p) {
    const size_t start = out.size();
    const size_t n = std::min<size_t>(p.cname.size(), 255);
    out.insert(out.end(), {0x81, 202, 0, 0});
    appendU32(out, p.ssrc);
    out.push_back(1);  // CNAME
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p.cname.begin(), p.cname.begin() + static_cast<std::ptrdiff_t>(n));
    out.push_back(0);  // end of the chunk's items
    padToWord(out);
    finishPacket(out, start);
}

void writeBye(std::vector<uint8_t>& out, const RtcpPacket& p) {
    std::vector<uint32_t> ssrcs = p.byeSsrcs;
    if (ssrcs.empty()) ssrcs.push_back(p.ssrc);
    const size_t count = std::min<size_t>(ssrcs.size(), 31);
    const size_t start = out.size();
    out.insert(out.end(), {static_cast<uint8_t>(0x80 | count), 203, 0, 0});
    for (size_t i = 0; i < count; ++i) appendU32(out, ssrcs[i]);
    if (!p.byeReason.empty()) {
        const size_t n = std::min<size_t>(p.byeReason.size(), 255);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), p.byeReason.begin(), p.byeReason.begin() + static_cast<std::ptrdiff_t>(n));
        padToWord(out);
    }
    finishPacket(out, start);
}

RtcpReportBlock readReportBlock(const uint8_t* p) {
    RtcpReportBlock b;
    b.ssrc = readU32(p);
    b.fractionLost = p[4];
    uint32_t lost = (static_cast<uint32_t>(p[5]) << 16) | (static_cast<uint32_t>(p[6]) << 8) | p[7];
    if (lost & 0x800000) lost |= 0xFF000000u;  // sign-extend the 24-bit field
    b.cumulativeLost = static_cast<int32_t>(lost);
    b.extendedHighestSequence = readU32(p + 8);
    b.jitter = readU32(p + 12);
    b.lsr = readU32(p + 16);
    b.dlsr = readU32(p + 20);
    return b;
}

void readSdes(const uint8_t* p, size_t length, size_t count, RtcpPacket& out) {
    if (count == 0 || length < 8) return;
    out.ssrc = readU32(p + 4);
    size_t at = 8;
    while (at + 2 <= length) {
        const uint8_t itemType = p[at];
        if (itemType == 0) break;
        const size_t itemLength = p[at + 1];
        if (at + 2 + itemLength > length) break;
        if (itemType == 1) out.cname.assign(reinterpret_cast<const char*>(p + at + 2), itemLength);
        at += 2 + itemLength;
    }
}

}  // namespace

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void appendReportBlock(std::vector<uint8_t>& out, const RtcpReportBlock& block) {
    appendU32(out, block.ssrc);
    out.push_back(block.fractionLost);
    const int32_t lost = std::clamp<int32_t>(block.cumulativeLost, -8388608, 8388607);
    const uint32_t wire = static_cast<uint32_t>(lost) & 0xFFFFFF;
    out.push_back(static_cast<uint8_t>(wire >> 16));
    out.push_back(static_cast<uint8_t>(wire >> 8));
    out.push_back(static_cast<uint8_t>(wire));
    appendU32(out, block.extendedHighestSequence);
    appendU32(out, block.jitter);
    appendU32(out, block.lsr);
    appendU32(out, block.dlsr);
}

std::vector<uint8_t> serializeRtcp(const std::vector<RtcpPacket>& packets) {
    std::vector<uint8_t> out;
    for (const auto& p : packets) {
        switch (p.type) {
        case 200:
        case 201: writeReport(out, p); break;
        case 202: writeSdes(out, p); break;
        case 203: writeBye(out, p); break;
        default: break;
        }
    }
    return out;
}

std::optional<std::vector<RtcpPacket>> parseRtcp(const uint8_t* data, size_t size) {
    std::vector<RtcpPacket> result;
    if (size == 0) return result;
    if (data == nullptr || size < 4) return std::nullopt;
    size_t offset = 0;
    while (size - offset >= 4) {
        const uint8_t* p = data + offset;
        if ((p[0] >> 6) != 2) return std::nullopt;
        const size_t count = p[0] & 0x1F;
        const uint8_t type = p[1];
        const size_t length = (static_cast<size_t>(readU16(p + 2)) + 1) * 4;
        if (length > size - offset) return std::nullopt;

        RtcpPacket packet;
        packet.type = type;
        switch (type) {
        case 200:
        case 201: {
            const size_t fixed = type == 200 ? 28 : 8;
            if (length < fixed + 24 * count) return std::nullopt;
            packet.ssrc = readU32(p + 4);
            if (type == 200) {
                packet.ntpSeconds = readU32(p + 8);
                packet.ntpFraction = readU32(p + 12);
                packet.rtpTimestamp = readU32(p + 16);
                packet.senderPacketCount = readU32(p + 20);
                packet.senderOctetCount = readU32(p + 24);
                packet.hasSenderInfo = true;
            }
            for (size_t i = 0; i < count; ++i) packet.reportBlocks.push_back(readReportBlock(p + fixed + 24 * i));
            result.push_back(std::move(packet));
            break;
        }
        case 202:
            readSdes(p, length, count, packet);
            result.push_back(std::move(packet));
            break;
        case 203: {
            if (length < 4 + 4 * count) return std::nullopt;
            for (size_t i = 0; i < count; ++i) packet.byeSsrcs.push_back(readU32(p + 4 + 4 * i));
            packet.ssrc = count > 0 ? packet.byeSsrcs.front() : 0;
            const size_t reasonAt = 4 + 4 * count;
            if (reasonAt < length) {
                const size_t n = p[reasonAt];
                if (reasonAt + 1 + n <= length) packet.byeReason.assign(reinterpret_cast<const char*>(p + reasonAt + 1), n);
            }
            result.push_back(std::move(packet));
            break;
        }
        default: break;
        }
        offset += length;
    }
    if (offset != size) return std::nullopt;
    return result;
}

void ntpNow(uint32_t& seconds, uint32_t& fraction) {
    using namespace std::chrono;
    ntpFromUnixMicroseconds(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(), seconds,
                            fraction);
}

void ntpFromUnixMicroseconds(int64_t sinceEpoch, uint32_t& seconds, uint32_t& fraction) {
    const int64_t unixSeconds = sinceEpoch / 1000000;
    const int64_t micros = sinceEpoch % 1000000;
    seconds = static_cast<uint32_t>(unixSeconds + kNtpUnixOffset);
    fraction = static_cast<uint32_t>((static_cast<uint64_t>(micros) << 32) / 1000000);
}

}  // namespace qvsip
