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

} // namespace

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
