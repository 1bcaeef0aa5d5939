#include "foundation/SipVia.h"

#include "foundation/SipValueParts.h"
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

bool readSlashToken(std::string_view text, size_t& pos, std::string_view& out) {
    out = readToken(text, pos);
    if (out.empty() || pos >= text.size() || text[pos] != '/') return false;
    ++pos;
    return true;
}

}  // namespace

bool cutVia(std::string_view text, ViaParts& parts) {
    const std::string_view t = trim(text);
    size_t pos = 0;
    if (!readSlashToken(t, pos, parts.protocol)) return false;
    if (!readSlashToken(t, pos, parts.version)) return false;
    parts.transport = readToken(t, pos);
    if (parts.transport.empty()) return false;

    const std::string_view rest = t.substr(pos);
    const size_t semi = rest.find(';');
    std::string_view sentBy = trim(rest.substr(0, semi));
    if (const size_t comment = sentBy.find('('); comment != std::string_view::npos) {
        sentBy = trim(sentBy.substr(0, comment));
    }
    if (sentBy.empty()) return false;

    std::string_view portText;
    bool hasPort = false;
    if (sentBy.front() == '[') {
        const size_t close = sentBy.find(']');
        if (close == std::string_view::npos) return false;
        parts.host = sentBy.substr(0, close + 1);
        const std::string_view after = trim(sentBy.substr(close + 1));
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = sentBy.find(':');
        parts.host = trim(sentBy.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = sentBy.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const auto port = toInt64(portText);
        if (!port || *port < 1 || *port > 65535) return false;
        parts.port = static_cast<uint16_t>(*port);
    }
    if (parts.host.empty()) return false;
    if (semi != std::string_view::npos) parts.params = rest.substr(semi + 1);
    return true;
}

std::optional<SipVia> SipVia::parse(std::string_view text) {
    ViaParts parts;
    if (!cutVia(text, parts)) return std::nullopt;
    SipVia via;
    via.protocol = parts.protocol;
    via.version = parts.version;
    via.transport = toUpper(parts.transport);
    via.host = parts.host;
    via.port = parts.port;
    if (parts.params) via.params = parseParams(*parts.params, ';');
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
        appendDecimal(out, port);
    }
    appendParams(out, params, ';');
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
