#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// Base64 of RFC 4648 section 4 (standard alphabet, '=' padding, no line
// breaks), for the inline keys of SDES a=crypto attributes. Any thread.
std::string base64Encode(const uint8_t* data, size_t length);

// Lenient on purpose, since peers differ: padding may be missing, and blanks,
// CR and LF between characters are skipped. Fails on any other character
// (tab, controls, NUL, bytes >= 0x80, the URL-safe '-' and '_'), on anything
// after a '=', and on three or more '='. Trailing bits that do not fill a byte
// are dropped.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace qvsip
