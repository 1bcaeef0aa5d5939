#include "foundation/Base64.h"

#include <array>

namespace qvsip {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;
constexpr int8_t kPad = -3;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[uint8_t(kAlphabet[i])] = int8_t(i);
    table[uint8_t(' ')] = kSkip;
    table[uint8_t('\r')] = kSkip;
    table[uint8_t('\n')] = kSkip;
    table[uint8_t('=')] = kPad;
    return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(const uint8_t* data, size_t length) {
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; length - i >= 3; i += 3) {
        const uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
        text.push_back(kAlphabet[group & 63]);
    }
    if (length - i == 1) {
        const uint32_t group = uint32_t(data[i]) << 16;
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.append("==");
    } else if (length - i == 2) {
        const uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
        text.push_back('=');
    }
    return text;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int pending = 0;
    int padding = 0;
    for (char c : text) {
        const int8_t value = kDecode[uint8_t(c)];
        if (value == kPad) {
            ++padding;
            continue;
        }
        if (padding != 0 || value == kInvalid) return std::nullopt;
        if (value == kSkip) continue;
        bits = (bits << 6) | uint32_t(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(uint8_t(bits >> pending));
            bits &= (1u << pending) - 1;
        }
    }
    if (padding >= 3) return std::nullopt;
    return bytes;
}

}  // namespace qvsip
