#include "foundation/TextUtil.h"

#include <array>
#include <cstring>
#include <limits>

namespace qvsip {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isLineBreakByte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// RFC 3261 token bytes: letters, digits and "-.!%*_+`'~".
constexpr std::array<bool, 256> kTokenBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (char c : std::string_view("-.!%*_+`'~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Eight bytes at a time: a word without a byte of interest is passed over
// whole, so the byte-wise rules run only where one is.
uint64_t loadWord(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Non-zero when some byte of word is below n (n at most 128).
uint64_t bytesBelow(uint64_t word, unsigned n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    return (word - kOnes * n) & ~word & kHighBits;
}

size_t findByte(const char* p, size_t from, size_t end, char c) {
    const void* hit = std::memchr(p + from, c, end - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : end;
}

// The scan behind findTopLevel and splitTopLevel: stops at the first top-level
// wanted byte at or after from.
size_t scanTopLevel(std::string_view text, char wanted, size_t from) {
    const char* p = text.data();
    const size_t n = text.size();
    // Up to the first quote or '<' nothing can hide a byte, so a plain search
    // answers whenever the wanted byte comes first; most values hold no quote
    // or bracket at all.
    const size_t quote = findByte(p, from, n, '"');
    const size_t special = findByte(p, from, quote, '<');
    if (const size_t hit = findByte(p, from, special, wanted); hit != special) return hit;
    bool inQuotes = false;
    size_t depth = 0;
    for (size_t i = special; i < n; ++i) {
        const char c = p[i];
        if (!inQuotes) {
            if (c == wanted && depth == 0) return i;
            if (c == '"') {
                inQuotes = true;
            } else if (c == '<') {
                ++depth;
            } else if (c == '>' && depth > 0) {
                --depth;
            }
        } else if (c == '\\') {
            if (i + 1 < n) ++i;
        } else if (c == '"') {
            inQuotes = false;
        }
    }
    return std::string_view::npos;
}

// The first CR, LF or NUL in text, or its size when there is none.
size_t firstLineBreak(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    // CR, LF and NUL all lie below 0x0E: a word without such a byte holds none.
    if (n >= 8) {
        while (i + 8 <= n && !bytesBelow(loadWord(p + i), 0x0E)) i += 8;
        // The last word may overlap the one before; only its new bytes matter.
        if (i + 8 > n && !bytesBelow(loadWord(p + n - 8), 0x0E)) return n;
    }
    for (; i < n; ++i) {
        if (isLineBreakByte(p[i])) return i;
    }
    return n;
}

}  // namespace

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool istartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t hit = text.find(separator, start);
        if (hit == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, hit - start));
        start = hit + 1;
    }
}

size_t findTopLevel(std::string_view text, char wanted, size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    return scanTopLevel(text, wanted, from);
}

std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // A top-level separator leaves no quote or bracket open, so the walk for
    // the next piece starts in the same state the single walk would be in.
    for (size_t at; (at = scanTopLevel(text, separator, start)) != std::string_view::npos;
         start = at + 1) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (isLineBreakByte(c)) continue;
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string unquote(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
    const std::string_view inner = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            out.push_back(inner[++i]);
        } else {
            out.push_back(inner[i]);
        }
    }
    return out;
}

std::optional<int64_t> toInt64(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    if (t.front() == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    // The magnitude of the most negative value is one more than the largest.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) {
        if (value == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(value);
    }
    return static_cast<int64_t>(value);
}

std::optional<uint32_t> toUInt32(std::string_view text) {
    const auto value = toInt64(text);
    if (!value || *value < 0 || *value > int64_t{0xFFFFFFFF}) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::string toHex(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

bool isSipToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

void appendDecimal(std::string& out, int64_t value) {
    char digits[20];
    size_t count = 0;
    // Counted in the unsigned magnitude, which also holds the most negative value.
    uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) out.push_back('-');
    while (count > 0) out.push_back(digits[--count]);
}

void appendWithoutLineBreaks(std::string& out, std::string_view text) {
    const size_t first = firstLineBreak(text);
    if (first == text.size()) {
        out.append(text);
        return;
    }
    size_t start = 0;
    for (size_t i = first; i < text.size(); ++i) {
        if (isLineBreakByte(text[i])) {
            out.append(text.data() + start, i - start);
            start = i + 1;
        }
    }
    out.append(text.data() + start, text.size() - start);
}

}  // namespace qvsip
