#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsip {

// CRC-32 of ISO-HDLC form (IEEE 802.3: reflected polynomial 0xEDB88320,
// initial and final inversion), as STUN FINGERPRINT (RFC 5389 section 15.5)
// requires. Passing an earlier result as crc continues over further bytes as
// if they had been appended; 0 starts afresh. Any thread.
uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

}  // namespace qvsip
