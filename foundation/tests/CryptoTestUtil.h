#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip::testing {

// Hex text of a published test vector to bytes; blanks are ignored so the
// vectors can be written in the groups their documents use.
inline std::vector<uint8_t> hexBytes(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex) {
        const int value = nibble(c);
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(uint8_t(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

inline std::string bytesHex(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(kDigits[data[i] >> 4]);
        hex.push_back(kDigits[data[i] & 15]);
    }
    return hex;
}

template <typename Container>
std::string bytesHex(const Container& c) {
    return bytesHex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

inline const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace qvsip::testing
