#include "sip/LogRedaction.h"

#include <cctype>

namespace qvsip {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool startsWithNoCase(std::string_view text, size_t at, std::string_view prefix)
{
    if (text.size() - at < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(text[at + i]);
        if (std::tolower(a) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// Whether the line that starts at `at` is an a=crypto attribute. Matched
// without regard to case or leading blanks: a log that shows a key because a
// peer wrote "A=CRYPTO" would still leak it.
bool isCryptoLine(std::string_view text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return startsWithNoCase(text, at, "a=crypto:");
}

bool endsKey(char c)
{
    return c == '|' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length of the well-formed UTF-8 sequence at `at` of at least two bytes
// (RFC 3629 section 4), or 0.
size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return 0;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    // C1 controls (U+0080 to U+009F) are escaped like the C0 ones.
    if (lead == 0xC2 && byte(at + 1) < 0xA0) return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char byte)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

std::string escapeBytes(std::string_view bytes, bool keepLineBreaks)
{
    std::string out;
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x80) {
            const size_t length = utf8Length(bytes, at);
            if (length == 0) {
                appendEscaped(out, byte);
                ++at;
            } else {
                out.append(bytes.substr(at, length));
                at += length;
            }
            continue;
        }
        const bool kept = byte == '\t' ||
                               (keepLineBreaks && (byte == '\n' || (byte == '\r' && at + 1 < bytes.size() &&
                                                                     bytes[at + 1] == '\n')));
        if ((byte < 0x20 && !kept) || byte == 0x7F) {
            appendEscaped(out, byte);
        } else {
            out.push_back(static_cast<char>(byte));
        }
        ++at;
    }
    return out;
}

} // namespace

std::string escapeForLog(std::string_view bytes)
{
    return escapeBytes(bytes, true);
}

std::string escapeLogField(std::string_view text)
{
    return escapeBytes(text, false);
}

std::string messageForLog(std::string_view messageText)
{
    return escapeForLog(redactSecrets(messageText));
}

std::string redactSecrets(std::string_view messageText)
{
    std::string out;
    size_t lineStart = 0;
    bool any = false;
    while (lineStart < messageText.size()) {
        size_t lineEnd = messageText.find('\n', lineStart);
        lineEnd = lineEnd == std::string_view::npos ? messageText.size() : lineEnd + 1;
        if (isCryptoLine(messageText, lineStart)) {
            if (!any) {
                out.reserve(messageText.size());
                out.append(messageText.substr(0, lineStart));
                any = true;
            }
            // Every "inline:" key parameter of the line loses its key-salt.
            size_t pos = lineStart;
            while (pos < lineEnd) {
                if (startsWithNoCase(messageText, pos, "inline:")) {
                    out.append(messageText.substr(pos, 7));
                    pos += 7;
                    size_t keyEnd = pos;
                    while (keyEnd < lineEnd && !endsKey(messageText[keyEnd])) ++keyEnd;
                    out.append(kRedacted);
                    pos = keyEnd;
                } else {
                    out.push_back(messageText[pos++]);
                }
            }
        } else if (any) {
            out.append(messageText.substr(lineStart, lineEnd - lineStart));
        }
        lineStart = lineEnd;
    }
    if (!any) return std::string(messageText);
    return out;
}

} // namespace qvsip
