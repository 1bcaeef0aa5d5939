#include "foundation/NameAddr.h"

#include "foundation/SipValueParts.h"
#include "foundation/TextUtil.h"

namespace qvsip {

bool cutNameAddr(std::string_view text, NameAddrParts& parts) {
    const std::string_view t = trim(text);
    if (t == "*") {
        parts.wildcard = true;
        return true;
    }
    const size_t open = findTopLevel(t, '<');
    if (open == std::string_view::npos) {
        // RFC 3261 section 20.10: without angle brackets every ';' parameter
        // belongs to the header, none to the URI.
        const size_t semi = t.find(';');
        if (!cutUri(t.substr(0, semi), parts.uri)) return false;
        if (semi != std::string_view::npos) parts.params = t.substr(semi + 1);
        return true;
    }
    const size_t close = t.find('>', open + 1);
    if (close == std::string_view::npos) return false;
    if (!cutUri(t.substr(open + 1, close - open - 1), parts.uri)) return false;
    const std::string_view after = trim(t.substr(close + 1));
    if (!after.empty() && after.front() != ';') return false;
    parts.displayName = t.substr(0, open);
    if (!after.empty()) parts.params = after.substr(1);
    return true;
}

std::optional<NameAddr> NameAddr::parse(std::string_view text) {
    NameAddrParts parts;
    if (!cutNameAddr(text, parts)) return std::nullopt;
    NameAddr value;
    if (parts.wildcard) {
        value.wildcard = true;
        return value;
    }
    value.displayName = unquote(parts.displayName);
    value.uri = makeUri(parts.uri);
    if (parts.params) value.params = parseParams(*parts.params, ';');
    return value;
}

std::string NameAddr::toString() const {
    if (wildcard) return "*";
    std::string out;
    if (!displayName.empty()) {
        out = quote(displayName);
        out.push_back(' ');
    }
    out.push_back('<');
    appendUri(out, uri);
    out.push_back('>');
    appendParams(out, params, ';');
    return out;
}

std::vector<NameAddr> parseNameAddrList(const std::vector<std::string>& values) {
    std::vector<NameAddr> out;
    out.reserve(values.size());
    for (const std::string& text : values) {
        if (auto value = NameAddr::parse(text)) out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace qvsip
