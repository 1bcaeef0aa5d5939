#pragma once

#include <array>
#include <cstdint>

namespace qvsoftphone {

// The 44-byte header of a 16-bit 8000 Hz mono PCM WAV file holding dataBytes
// of samples: RIFF size dataBytes + 36, a 16-byte fmt chunk, then the data
// chunk's size; all little-endian.
std::array<uint8_t, 44> wavHeader(uint32_t dataBytes);

// The most sample data one file can hold: the RIFF size (dataBytes + 36) is
// a 32-bit number, and the data are whole samples.
inline constexpr uint32_t kWavMaxDataBytes = (0xFFFFFFFFu - 36u) & ~1u;

} // namespace qvsoftphone
