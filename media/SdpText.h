#pragma once

// Text helpers of the SDP model and the payload table, inside the media
// library only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip::sdptext {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Cuts at every separator; empty pieces are kept.
inline std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Trimmed, optional '-', decimal digits only, full signed 64-bit range.
inline std::optional<int64_t> toInt64(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    uint64_t value = 0;
    const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return value == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

} // namespace qvsip::sdptext

namespace qvsip::sdptext {

// The value of the first ';'-separated name[=value] parameter with that name
// (ignoring case); "" for a bare name.
inline std::optional<std::string> findFormatParam(std::string_view text, std::string_view name) {
    for (std::string_view piece : split(text, ';')) {
        piece = trim(piece);
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string_view key = trim(piece.substr(0, eq));
        if (!iequals(key, name)) continue;
        if (eq == std::string_view::npos) return std::string();
        return std::string(trim(piece.substr(eq + 1)));
    }
    return std::nullopt;
}

} // namespace qvsip::sdptext
