/*
 * Turns XML text into a flat list of tags and converts character data in both directions.
 * tokenizeXml fills two vectors that run in step, the tags and the offsets of their '<';
 * xmlElementText needs both, with the same text, to cut out what lies between neighbouring tags.
 * xmlAttribute works on the raw attribute text a tag keeps, so attributes are parsed only when
 * asked for. Both pass what they find through xmlUnescape, which decodes numeric references with
 * referenceValue and appendUtf8; xmlEscape is the reverse for writing.
 */
#include "ua/presence/Xml.h"

#include <algorithm>
#include <cstdint>

#include "foundation/TextUtil.h"

namespace qvsip {
namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Code points that UTF-8 may carry: 1 to U+10FFFF without the UTF-16
// surrogates (RFC 3629 section 3), which no well-formed text contains.
void appendUtf8(std::string& out, uint32_t n) {
    if (n < 1 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return;
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x800) {
        out += static_cast<char>(0xC0 | (n >> 6));
        out += static_cast<char>(0x80 | (n & 0x3F));
    } else if (n < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0x2, 0x02 and 0x2C, written as E2 82 AC.
        out += static_cast<char>(0xE0 | (n >> 12));
        out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (n & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (n >> 18));
        out += static_cast<char>(0x80 | ((n >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (n & 0x3F));
    }
}

// The leading digits of a character reference, as strtol reads them; a value
// past the Unicode range stays past it however many digits follow.
uint32_t referenceValue(std::string_view digits, int base) {
    // Stays 0 when no digit leads, as in "&#;", and appendUtf8 then writes nothing.
    uint32_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = value * base + digit;
        // Testing after each digit keeps the arithmetic within 32 bits: value is at most 0x10FFFF
        // before the next multiplication. The result 0x110000 is one past the range, so appendUtf8
        // drops it.
        if (value > 0x10FFFF) return 0x110000;
    }
    return value;
}

}  // namespace

std::vector<XmlTag> tokenizeXml(std::string_view text, std::vector<size_t>& starts, bool* truncated) {
    std::vector<XmlTag> tags;
    starts.clear();
    // One allocation each instead of a series of growing ones.
    size_t opens = 0;
    // An upper bound, since comments and declarations open with '<' too.
    for (char c : text) opens += c == '<';
    tags.reserve(std::min(opens, kMaxXmlTags));
    starts.reserve(std::min(opens, kMaxXmlTags));
    if (truncated) *truncated = false;
    size_t p = 0;
    while (true) {
        const size_t open = text.find('<', p);
        if (open == std::string_view::npos) break;
        const std::string_view rest = text.substr(open);
        // Must come before the "<!" test, which a comment would also match: that branch stops at
        // the first '>', and a comment may contain one.
        if (rest.starts_with("<!--")) {
            const size_t close = text.find("-->", open + 4);
            if (close == std::string_view::npos) break;
            p = close + 3;
            continue;
        }
        if (rest.starts_with("<?") || rest.starts_with("<!")) {
            const size_t close = text.find('>', open + 2);
            if (close == std::string_view::npos) break;
            p = close + 1;
            continue;
        }
        const size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) break;
        // Tested only once another complete tag is found, so a text with exactly kMaxXmlTags tags
        // does not count as truncated.
        if (tags.size() == kMaxXmlTags) {
            if (truncated) *truncated = true;
            break;
        }
        std::string_view inner = text.substr(open + 1, close - open - 1);
        XmlTag tag;
        if (inner.starts_with('/')) {
            tag.closing = true;
            inner.remove_prefix(1);
        }
        // The slash goes before the name is split off, or "<br/>" would be named "br/".
        if (inner.ends_with('/')) {
            tag.selfClosing = true;
            inner.remove_suffix(1);
        }
        size_t nameEnd = 0;
        while (nameEnd < inner.size() && !isXmlSpace(inner[nameEnd])) ++nameEnd;
        std::string_view name = trim(inner.substr(0, nameEnd));
        if (const size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        tag.name = std::string(name);
        tag.attributes = std::string(inner.substr(nameEnd));
        tag.end = close + 1;
        tags.push_back(std::move(tag));
        // Pushed together with the tag, so that one index serves both vectors.
        starts.push_back(open);
        p = close + 1;
    }
    return tags;
}

std::string xmlElementText(const std::vector<XmlTag>& tags, size_t i, const std::vector<size_t>& starts,
                           std::string_view text) {
    // Text ends at the next tag of any kind: for "<a>x<b/>y</a>" the first tag yields "x".
    if (i + 1 >= tags.size() || i + 1 >= starts.size() || tags[i].selfClosing) return std::string();
    const size_t from = tags[i].end;
    const size_t to = starts[i + 1];
    // Offsets that do not fit this text or each other would make the length wrap around or substr
    // throw.
    if (from > to || to > text.size()) return std::string();
    // Trimmed first, so white space written as a reference, such as "&#32;", survives.
    return xmlUnescape(trim(text.substr(from, to - from)));
}

std::string xmlAttribute(const std::string& attributes, std::string_view name) {
    if (name.empty()) return std::string();
    const std::string_view text = attributes;
    size_t at = text.find(name);
    while (at != std::string_view::npos) {
        // Keeps "id" from matching inside "xid", and "lang" from matching "xml:lang".
        const bool boundary = at == 0 || isXmlSpace(text[at - 1]);
        size_t after = at + name.size();
        while (after < text.size() && text[after] == ' ') ++after;
        if (boundary && after < text.size() && text[after] == '=') {
            const size_t quote = text.find_first_of("\"'", after);
            if (quote == std::string_view::npos) return std::string();
            // Only the same kind of quote closes the value, so "it's" in double quotes stays
            // whole.
            const size_t endQuote = text.find(text[quote], quote + 1);
            if (endQuote == std::string_view::npos) return std::string();
            return xmlUnescape(text.substr(quote + 1, endQuote - quote - 1));
        }
        at = text.find(name, at + 1);
    }
    return std::string();
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string xmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        const size_t semicolon = text.find(';', amp + 1);
        // Without a later ';' no reference follows anywhere: the rest is copied
        // at once rather than searched again from every further '&'.
        if (semicolon == std::string_view::npos) break;
        out.append(text.substr(i, amp - i));
        const std::string_view name = text.substr(amp + 1, semicolon - amp - 1);
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.starts_with('#')) {
            // The size test comes first because a bare "#" has no second character to look at.
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            appendUtf8(out, hex ? referenceValue(name.substr(2), 16) : referenceValue(name.substr(1), 10));
        } else {
            out.append(text.substr(amp, semicolon - amp + 1));
        }
        // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        i = semicolon + 1;
    }
    if (i < text.size()) out.append(text.substr(i));
    return out;
}

}  // namespace qvsip
