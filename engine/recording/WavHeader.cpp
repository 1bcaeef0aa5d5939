#include "engine/recording/WavHeader.h"

#include <cstring>

namespace qvsoftphone {

namespace {

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

std::array<uint8_t, 44> wavHeader(uint32_t dataBytes) {
    std::array<uint8_t, 44> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], dataBytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put32(&h[16], 16);     // format chunk size
    put16(&h[20], 1);      // PCM
    put16(&h[22], 1);      // channels
    put32(&h[24], 8000);   // sample rate
    put32(&h[28], 16000);  // byte rate
    put16(&h[32], 2);      // block align
    put16(&h[34], 16);     // bits per sample
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], dataBytes);
    return h;
}

} // namespace qvsoftphone
