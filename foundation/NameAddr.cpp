#include "foundation/NameAddr.h"

#include "foundation/TextUtil.h"

namespace qvsip {

std::optional<NameAddr> NameAddr::parse(std::string_view text) {
    const std::string_view t = trim(text);
    NameAddr value;
    if (t == "*") {
        value.wildcard = true;
        return value;
    }
    const size_t open = findTopLevel(t, '<');
    if (open == std::string_view::npos) {
        // RFC 3261 section 20.10: without angle brackets every ';' parameter
        // belongs to the header, none to the URI.
        const size_t semi = t.find(';');
        auto uri = SipUri::parse(t.substr(0, semi));
        if (!uri) return std::nullopt;
        value.uri = std::move(*uri);
        if (semi != std::string_view::npos) value.params = parseParams(t.substr(semi + 1), ';');
        return value;
    }
    const size_t close = t.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto uri = SipUri::parse(t.substr(open + 1, close - open - 1));
    if (!uri) return std::nullopt;
    const std::string_view after = trim(t.substr(close + 1));
    if (!after.empty() && after.front() != ';') return std::nullopt;
    value.displayName = unquote(t.substr(0, open));
    value.uri = std::move(*uri);
    if (!after.empty()) value.params = parseParams(after.substr(1), ';');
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
    out += uri.toString();
    out.push_back('>');
    out += formatParams(params, ';');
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
