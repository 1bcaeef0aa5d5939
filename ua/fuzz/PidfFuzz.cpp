// Presence documents arrive from any watcher target on the network: reading
// one must never crash or grow without bound, what it yields must write back
// into a well-formed document that reads the same, and unescaping ASCII text
// must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ua/presence/Pidf.h"
#include "ua/presence/Xml.h"

namespace {

// RFC 3629 section 4: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            n = 1, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<size_t> starts;
    const auto tags = qvsip::tokenizeXml(text, starts);
    if (tags.size() != starts.size() || tags.size() > qvsip::kMaxXmlTags) std::abort();
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].end > text.size() || starts[i] >= tags[i].end) std::abort();
        qvsip::xmlElementText(tags, i, starts, text);
    }

    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !validUtf8(qvsip::xmlUnescape(text))) std::abort();

    const auto status = qvsip::parsePidf(text);
    if (!status) return 0;
    const std::string document = qvsip::buildPidf(*status, status->entity);
    std::vector<size_t> builtStarts;
    int depth = 0;
    for (const auto& tag : qvsip::tokenizeXml(document, builtStarts)) {
        if (tag.name.empty()) std::abort();
        for (char c : tag.name) {
            if (!isNameChar(c)) std::abort();
        }
        if (!tag.selfClosing) depth += tag.closing ? -1 : 1;
        if (depth < 0) std::abort();
    }
    if (depth != 0) std::abort();
    // A long note is written twice and escaped, so the copy may pass the
    // reader's size limit that the original kept within.
    if (document.size() > qvsip::kMaxPidfBytes) return 0;
    const auto again = qvsip::parsePidf(document);
    if (!again || again->open != status->open || again->entity != status->entity) std::abort();
    return 0;
}
