#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsip {

// One report block of an SR or RR (RFC 3550 section 6.4.1).
struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;
    uint32_t extendedHighestSequence = 0;
    uint32_t jitter = 0;  // timestamp units
    uint32_t lsr = 0;
    uint32_t dlsr = 0;  // 1/65536 s

    bool operator==(const RtcpReportBlock&) const = default;
};

// One packet of an RTCP compound: SR 200, RR 201, SDES 202 or BYE 203.
// A plain value; the codec functions below keep no state and take no lock.
struct RtcpPacket {
    uint32_t type = 201;
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t senderPacketCount = 0;
    uint32_t senderOctetCount = 0;
    bool hasSenderInfo = false;
    std::vector<RtcpReportBlock> reportBlocks;
    std::string cname;
    std::vector<uint32_t> byeSsrcs;
    std::string byeReason;

    bool operator==(const RtcpPacket&) const = default;
};

// One compound datagram, packets in the given order; unknown types are skipped.
std::vector<uint8_t> serializeRtcp(const std::vector<RtcpPacket>& packets);

// Empty when the compound is malformed; packet types other than 200..203 are
// skipped. Never throws, never logs.
std::optional<std::vector<RtcpPacket>> parseRtcp(const uint8_t* data, size_t size);

void appendU32(std::vector<uint8_t>& out, uint32_t value);
// 24 bytes; cumulative lost clamped to the 24-bit signed range.
void appendReportBlock(std::vector<uint8_t>& out, const RtcpReportBlock& block);

// Wall-clock time in NTP format (seconds since 1900, 32-bit fraction).
void ntpNow(uint32_t& seconds, uint32_t& fraction);
// The conversion ntpNow applies to the system clock's microseconds since 1970.
void ntpFromUnixMicroseconds(int64_t microseconds, uint32_t& seconds, uint32_t& fraction);

}  // namespace qvsip
