#include "foundation/Crc32.h"

#include <array>

namespace qvsip {
namespace {

std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc) {
    if (length == 0) return crc;
    // Function-local static: concurrent first calls are safe, later ones only read.
    static const std::array<uint32_t, 256> table = makeTable();
    uint32_t value = ~crc;
    for (size_t i = 0; i < length; ++i) value = table[(value ^ data[i]) & 0xff] ^ (value >> 8);
    return ~value;
}

}  // namespace qvsip
