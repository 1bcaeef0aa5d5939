/*
 * Converts between the raw bytes of the data files and the values kept in them. On reading,
 * decodeFileText settles the encoding, parseKeyValues or splitFields cut the lines and unescape
 * the pieces, and the lookup functions turn text into numbers and flags. On writing, joinFields
 * and keyValueLine escape the values. Because escaping removes raw tabs and line ends from a
 * value, a line can be split first and unescaped afterwards; the other order would cut values
 * apart.
 */
#include "app/store/StoreText.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace velphone {

namespace {

// The code must be no surrogate and at most 0x10FFFF, which utf16ToUtf8 ensures. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// UTF-16 code units after the byte-order mark; empty when they are not text.
std::optional<std::string> utf16ToUtf8(std::string_view units, bool littleEndian) {
    if (units.size() % 2 != 0) return std::nullopt;
    const auto unitAt = [&](std::size_t i) {
        // Going through uint8_t keeps a byte of 0x80 or more from turning negative where char is
        // signed.
        const auto first = static_cast<uint8_t>(units[i]);
        const auto second = static_cast<uint8_t>(units[i + 1]);
        return littleEndian ? static_cast<uint32_t>(first | (second << 8))
                            : static_cast<uint32_t>((first << 8) | second);
    };
    std::string out;
    out.reserve(units.size() / 2 + units.size() / 4);
    for (std::size_t i = 0; i < units.size(); i += 2) {
        uint32_t code = unitAt(i);
        // A low surrogate met here has no high one before it, since the loop steps over the second
        // half of each pair.
        if (code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) return std::nullopt;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The second unit occupies i + 2 and i + 3, so both must exist before unitAt reads
            // them.
            if (i + 3 >= units.size()) return std::nullopt;
            const uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        appendUtf8(out, code);
    }
    return out;
}

// UTF-16 without its mark puts a NUL beside every LF and every ASCII
// character: at least one in each line, and one in every few bytes.
bool fewerNulsThanUtf16(std::string_view text) {
    const auto nuls = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                       (text.empty() || text.back() == '\n' ? 0 : 1);
    // Both limits must hold. In 100 bytes of three lines, 2 NULs pass (2 < 3, 32 < 100); 7 NULs
    // fail however many lines there are, as 7 * 16 = 112.
    return nuls < lines && nuls * 16 < text.size();
}

} // namespace

bool decodeFileText(std::string& bytes, NulBytes nuls) {
    const std::string_view view = bytes;
    const bool littleEndian = view.starts_with("\xFF\xFE");
    if (littleEndian || view.starts_with("\xFE\xFF")) {
        // The result is built apart from bytes, so a refusal leaves them as they were. The view
        // points into bytes and must not be used once they are replaced.
        auto text = utf16ToUtf8(view.substr(2), littleEndian);
        if (!text) return false;
        bytes = std::move(*text);
        return true;
    }
    // Otherwise a NUL is no part of any line: the file is binary or UTF-16
    // without its mark, and reading it as lines would cut it into garbage.
    if (view.find('\0') != std::string_view::npos && (nuls == NulBytes::RefuseFile || !fewerNulsThanUtf16(view)))
        return false;
    if (view.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return true;
}

// The backslash is doubled so that one typed before an n is not read back as a line end: C:\new is
// stored as C:\\new.
std::string escapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string unescapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\' || i + 1 == field.size()) {
            out.push_back(c);
            continue;
        }
        // Taking the second byte here keeps the latter half of a doubled backslash from starting
        // another escape.
        const char next = field[++i];
        switch (next) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: out.push_back(next);
        }
    }
    return out;
}

std::string joinFields(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back('\t');
        out += escapeField(fields[i]);
    }
    return out;
}

std::vector<std::string> splitFields(std::string_view line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        // A raw TAB is a boundary in whatever joinFields wrote. escapeField leaves other
        // separators alone, so a value holding one would be split there.
        const std::size_t end = line.find(separator, start);
        fields.push_back(unescapeField(line.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

KeyValues parseKeyValues(const std::vector<std::string>& lines) {
    KeyValues values;
    for (const std::string& line : lines) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // emplace keeps the first line of a key.
        values.emplace(line.substr(0, eq), unescapeField(std::string_view(line).substr(eq + 1)));
    }
    return values;
}

// The key is written unescaped: with an "=" in it, parseKeyValues would end the key too early. An
// "=" in the value is harmless, as only the first one splits.
std::string keyValueLine(std::string_view key, std::string_view value) {
    std::string line(key);
    line.push_back('=');
    line += escapeField(value);
    return line;
}

std::string keyValueLine(std::string_view key, int64_t value) {
    return std::string(key) + "=" + std::to_string(value);
}

std::string keyValueLine(std::string_view key, bool value) {
    return std::string(key) + (value ? "=1" : "=0");
}

bool lookupBool(const KeyValues& values, std::string_view key, bool fallback) {
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    // The fallback serves a missing key only; a present but odd value such as "yes" reads as false
    // even when the fallback is true.
    return it->second == "1" || it->second == "true";
}

std::optional<int64_t> parseDecimal(std::string_view text, int64_t min, int64_t max) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t firstDigit = i;
    // Accumulated as a negative number, which has the wider range.
    int64_t value = 0;
    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Checked before the step, so the multiplication cannot overflow. For digit 8 the bound is
        // -922337203685477580, from which the step lands exactly on the lowest value; for digit 9
        // it is one higher, and that same start is refused.
        if (value < (kLowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (i == firstDigit) return std::nullopt;
    if (!negative) {
        // The lowest value has no positive counterpart, so negating it would overflow.
        if (value == kLowest) return std::nullopt;
        value = -value;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

int32_t lookupInt(const KeyValues& values, std::string_view key, int32_t fallback) {
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    // Parsing within the int32_t range makes the cast below lossless; too large a number gives the
    // fallback, not a wrapped value.
    const auto value = parseDecimal(it->second, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
    return value ? static_cast<int32_t>(*value) : fallback;
}

} // namespace velphone
