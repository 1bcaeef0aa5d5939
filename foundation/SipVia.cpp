#include "foundation/SipVia.h"

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

// RFC 3261 LWS around the slashes; the wide set (with VT and FF) is accepted.
bool isViaSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view readToken(std::string_view text, size_t& pos) {
    while (pos < text.size() && isViaSpace(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != '/' && !isViaSpace(text[pos])) ++pos;
    const std::string_view token = text.substr(start, pos - start);
    while (pos < text.size() && isViaSpace(text[pos])) ++pos;
    return token;
}

bool readSlashToken(std::string_view text, size_t& pos, std::string& out) {
    const std::string_view token = readToken(text, pos);
    if (token.empty() || pos >= text.size() || text[pos] != '/') return false;
    ++pos;
    out = std::string(token);
    return true;
}

}  // namespace

std::optional<SipVia> SipVia::parse(std::string_view text) {
    const std::string_view t = trim(text);
    SipVia via;
    size_t pos = 0;
    if (!readSlashToken(t, pos, via.protocol)) return std::nullopt;
    if (!readSlashToken(t, pos, via.version)) return std::nullopt;
    const std::string_view transport = readToken(t, pos);
    if (transport.empty()) return std::nullopt;
    via.transport = toUpper(transport);

    const std::string_view rest = t.substr(pos);
    const size_t semi = rest.find(';');
    std::string_view sentBy = trim(rest.substr(0, semi));
    if (const size_t comment = sentBy.find('('); comment != std::string_view::npos) {
        sentBy = trim(sentBy.substr(0, comment));
    }
    if (sentBy.empty()) return std::nullopt;

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    if (sentBy.front() == '[') {
        const size_t close = sentBy.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = sentBy.substr(0, close + 1);
        const std::string_view after = trim(sentBy.substr(close + 1));
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = sentBy.find(':');
        host = trim(sentBy.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = sentBy.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const auto port = toInt64(portText);
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        via.port = static_cast<uint16_t>(*port);
    }
    if (host.empty()) return std::nullopt;
    via.host = std::string(host);
    if (semi != std::string_view::npos) via.params = parseParams(rest.substr(semi + 1), ';');
    return via;
}

std::string SipVia::toString() const {
    std::string out;
    out.reserve(protocol.size() + version.size() + transport.size() + host.size() + 48);
    appendWithoutLineBreaks(out, protocol);
    out.push_back('/');
    appendWithoutLineBreaks(out, version);
    out.push_back('/');
    appendWithoutLineBreaks(out, transport);
    out.push_back(' ');
    appendWithoutLineBreaks(out, host);
    if (port != 0) {
        out.push_back(':');
        out += std::to_string(port);
    }
    out += formatParams(params, ';');
    return out;
}

std::string SipVia::sentBy() const {
    const uint16_t shown = port != 0 ? port : (transport == "TLS" ? 5061 : 5060);
    return toLower(host) + ":" + std::to_string(shown);
}

bool SipVia::hasRfc3261Branch() const {
    const auto branch = findParam(params, "branch");
    return branch && startsWith(*branch, "z9hG4bK");
}

}  // namespace qvsip
