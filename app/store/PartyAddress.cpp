#include "app/store/PartyAddress.h"

#include <algorithm>

#include "foundation/TextUtil.h"

namespace velphone {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')';
}

bool isDialDigit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

unsigned char byteAt(std::string_view text, size_t i) { return static_cast<unsigned char>(text[i]); }

// Length of the Unicode space (UTF-8) that text starts with, 0 when none:
// no-break, the U+2000-U+200A spaces (figure, thin, hair...), narrow
// no-break, ideographic.
size_t unicodeSpaceLength(std::string_view text) {
    if (text.size() >= 2 && byteAt(text, 0) == 0xC2 && byteAt(text, 1) == 0xA0) return 2;
    if (text.size() < 3) return 0;
    const unsigned char a = byteAt(text, 0), b = byteAt(text, 1), c = byteAt(text, 2);
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xAF)) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    return 0;
}

// Length of the Unicode hyphen, dash (U+2010-U+2015) or minus sign (U+2212)
// that text starts with, 0 when none.
size_t unicodeDashLength(std::string_view text) {
    if (text.size() < 3) return 0;
    const unsigned char a = byteAt(text, 0), b = byteAt(text, 1), c = byteAt(text, 2);
    if (a == 0xE2 && b == 0x80 && c >= 0x90 && c <= 0x95) return 3;
    if (a == 0xE2 && b == 0x88 && c == 0x92) return 3;
    return 0;
}

// The code point of the two- or three-byte UTF-8 character that text starts
// with and its length; length 0 when text starts with none (ASCII, a broken
// or overlong sequence, a longer character).
struct Decoded {
    char32_t point = 0;
    size_t length = 0;
};

Decoded decodeBmp(std::string_view text) {
    const auto continuation = [&](size_t i) { return i < text.size() && (byteAt(text, i) & 0xC0) == 0x80; };
    if (text.empty()) return {};
    const unsigned char lead = byteAt(text, 0);
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1))
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byteAt(text, 1) & 0x3F)), 2};
    if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
        const char32_t point =
            static_cast<char32_t>(((lead & 0x0F) << 12) | ((byteAt(text, 1) & 0x3F) << 6) | (byteAt(text, 2) & 0x3F));
        if (point >= 0x800) return {point, 3};
    }
    return {};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where "(0)" stands right after the country code of an international number
// ("+44 (0)20", "0049(0)30"): the national trunk prefix, which such a number
// never dials. npos when it stands nowhere there. A country code is taken to
// be the first group of one to three digits after '+' or "00".
size_t trunkPrefixAt(std::string_view text) {
    size_t i = 0;
    const auto skipSeparators = [&] {
        while (i < text.size() && isSeparator(text[i]) && text[i] != '(') ++i;
    };
    skipSeparators();
    if (text.substr(i, 1) == "+") {
        i += 1;
    } else if (text.substr(i, 2) == "00") {
        i += 2;
    } else {
        return std::string_view::npos;
    }
    skipSeparators();
    const size_t code = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == code || i - code > 3) return std::string_view::npos;
    skipSeparators();
    return text.substr(i, 3) == "(0)" ? i : std::string_view::npos;
}

// The text with its %XX escapes decoded; nothing when one is broken.
std::optional<std::string> percentDecoded(std::string_view text) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

// The number a pasted tel: URI (RFC 3966), bare or in angle brackets, names:
// its global or local number; its parameters (phone-context, an extension,
// a subaddress) are no part of what is dialled.
std::optional<std::string> telNumber(std::string_view text) {
    text = trimPastedText(text);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    if (!qvsip::istartsWith(text, "tel:")) return std::nullopt;
    text.remove_prefix(4);
    // Pages write the '+' of a link as %2B.
    const auto number = percentDecoded(text.substr(0, text.find(';')));
    return number ? numberDigits(*number) : std::nullopt;
}

} // namespace

Party partyOf(std::string_view text) {
    if (const size_t open = text.find('<'); open != std::string_view::npos) {
        text.remove_prefix(open + 1);
        text = text.substr(0, text.find('>'));
    }
    for (std::string_view scheme : {"sip:", "sips:", "tel:"}) {
        if (qvsip::istartsWith(text, scheme)) {
            text.remove_prefix(scheme.size());
            break;
        }
    }
    Party party;
    std::string_view user = text;
    if (const size_t at = text.find('@'); at != std::string_view::npos) {
        user = text.substr(0, at);
        std::string_view host = text.substr(at + 1);
        host = host.substr(0, host.find_first_of(";?>"));
        if (!host.empty() && host.front() == '[') {
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        party.host = qvsip::toLower(host);
    }
    // A password or user parameters are no part of whom the address names.
    user = user.substr(0, user.find_first_of(":;"));
    party.user = numberDigits(user).value_or(std::string(user));
    return party;
}

std::string_view trimPastedText(std::string_view text) {
    while (!text.empty()) {
        if (isBlank(text.front())) {
            text.remove_prefix(1);
        } else if (const size_t n = unicodeSpaceLength(text)) {
            text.remove_prefix(n);
        } else {
            break;
        }
    }
    while (!text.empty()) {
        if (isBlank(text.back())) {
            text.remove_suffix(1);
        } else if (text.size() >= 2 && unicodeSpaceLength(text.substr(text.size() - 2)) == 2) {
            text.remove_suffix(2);
        } else if (text.size() >= 3 && unicodeSpaceLength(text.substr(text.size() - 3)) == 3) {
            text.remove_suffix(3);
        } else {
            break;
        }
    }
    return text;
}

char numberCharacterOf(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    if (c >= 0x0660 && c <= 0x0669) return static_cast<char>('0' + (c - 0x0660));
    if (c >= 0x06F0 && c <= 0x06F9) return static_cast<char>('0' + (c - 0x06F0));
    if (c == 0x3000) return ' ';
    // The full-width forms U+FF01-FF5E stand 0xFEE0 above their ASCII
    // characters; only those numbers are written with are read.
    if (c >= 0xFF01 && c <= 0xFF5E) {
        const char ascii = static_cast<char>(c - 0xFEE0);
        if (isDialDigit(ascii) || isSeparator(ascii) || ascii == '+') return ascii;
    }
    return 0;
}

std::optional<std::string> numberDigits(std::string_view text) {
    // Unicode spaces and dashes read as blanks, full-width and Arabic-Indic
    // characters as the ASCII ones they stand for; any other non-ASCII byte
    // makes the text no number below.
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (const size_t n = std::max(unicodeSpaceLength(rest), unicodeDashLength(rest))) {
            plain.push_back(' ');
            i += n;
        } else if (const Decoded d = decodeBmp(rest); d.length != 0 && numberCharacterOf(d.point) != 0) {
            plain.push_back(numberCharacterOf(d.point));
            i += d.length;
        } else {
            plain.push_back(text[i++]);
        }
    }
    if (const size_t at = trunkPrefixAt(plain); at != std::string_view::npos) plain.erase(at, 3);
    std::string digits;
    digits.reserve(plain.size());
    for (char c : plain) {
        if (isSeparator(c)) continue;
        if (c == '+' && digits.empty()) {
            digits.push_back(c);
        } else if (isDialDigit(c)) {
            digits.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || digits == "+") return std::nullopt;
    return digits;
}

std::string dialTarget(const std::string& text) {
    if (auto digits = numberDigits(text)) return *digits;
    return telNumber(text).value_or(text);
}

bool sameParty(std::string_view stored, std::string_view address) {
    const Party want = partyOf(stored);
    const Party caller = partyOf(address);
    if (want.user.empty() || want.user != caller.user) return false;
    return want.host.empty() || want.host == caller.host;
}

} // namespace velphone
