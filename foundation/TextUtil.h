#pragma once

// Byte-string helpers shared by every text parser of the stack. Bytes are never
// decoded: case mapping is ASCII only, and multi-byte characters pass through.
// White space for trimming is exactly blank, tab, CR and LF.
// Thread: any; no state, no locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// View of text without leading and trailing blank, tab, CR and LF. Inline:
// the message parser calls it several times for every header.
inline std::string_view trim(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Same length and equal bytes after ASCII lower-casing. Inline: every header
// look-up compares names with it.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
bool startsWith(std::string_view text, std::string_view prefix);
bool istartsWith(std::string_view text, std::string_view prefix);

// Pieces between separators; empty pieces kept, at least one piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// First occurrence of wanted at or after from that is outside double quotes and
// outside <...>; std::string_view::npos when there is none.
size_t findTopLevel(std::string_view text, char wanted, size_t from = 0);

// As split, cutting only at top-level separators.
std::vector<std::string_view> splitTopLevel(std::string_view text, char separator);

// A quoted string with '"' and '\' escaped. CR, LF and NUL are dropped: RFC 3261
// section 25.1 allows none of them in a quoted-pair, and letting them through
// would let a display name add lines to a message.
std::string quote(std::string_view text);

// The trimmed text, without its quotes and escapes when it is a quoted string.
std::string unquote(std::string_view text);

// Decimal with an optional '-', surrounding white space ignored; empty on any
// other byte or outside the signed 64-bit range. Never throws.
std::optional<int64_t> toInt64(std::string_view text);
std::optional<uint32_t> toUInt32(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string toHex(const uint8_t* data, size_t length);

// RFC 3261 token: letters, digits and "-.!%*_+`'~", at least one byte.
bool isSipToken(std::string_view text);

// Appends the value in decimal, with a '-' when negative, as std::to_string
// writes it but without a string of its own.
void appendDecimal(std::string& out, int64_t value);

// Appends text without its CR, LF and NUL bytes: every printer of protocol text
// that goes into a header line uses it, so no value can start a new line.
void appendWithoutLineBreaks(std::string& out, std::string_view text);

}  // namespace qvsip
