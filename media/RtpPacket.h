#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvsip {

// One RTP packet (RFC 3550 section 5.1) as a plain value, with its codec.
// Thread: any; the codec keeps no state and takes no lock.
struct RtpPacket {
    bool padding = false;  // P bit as received; never written
    bool marker = false;
    uint8_t payloadType = 0;  // only the low 7 bits are written
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint32_t> csrcs;
    bool hasExtension = false;
    uint16_t extensionProfile = 0;
    std::vector<uint8_t> extension;  // body without its 4-byte header
    std::vector<uint8_t> payload;    // without padding bytes

    // Empty when the bytes are not a valid RTP packet; never throws.
    static std::optional<RtpPacket> parse(const uint8_t* data, size_t size);

    // Writes at the start of out; 0 (nothing written) when the packet needs
    // more than capacity bytes or has more than 15 CSRCs.
    size_t serializeTo(uint8_t* out, size_t capacity) const;

    // The wire bytes; empty when serializeTo would fail.
    std::vector<uint8_t> serialize() const;

    bool operator==(const RtpPacket&) const = default;
};

// RFC 5761 section 4: RTCP packet types 192..223 never collide with RTP
// payload types a multiplexing peer may use.
bool isRtcpPacket(const uint8_t* data, size_t size);

}  // namespace qvsip
