#include "foundation/SipUri.h"

#include <algorithm>
#include <cstddef>

#include "foundation/SipValueParts.h"
#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

bool hostHasForbiddenByte(std::string_view host) {
    for (char c : host) {
        if (c == ' ' || c == '\t' || c == '"' || c == '<' || c == '>' || c == '@') return true;
    }
    return false;
}

// Cuts "host[:port]"; false when either part is unacceptable.
bool cutHostPort(std::string_view text, UriParts& parts) {
    const std::string_view hostPort = trim(text);
    if (hostPort.empty()) return false;
    std::string_view host;
    std::string_view portText;
    if (hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        host = hostPort.substr(0, close + 1);
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
        }
    } else {
        const size_t colon = hostPort.find(':');
        host = hostPort.substr(0, colon);
        if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
    }
    if (host.empty() || hostHasForbiddenByte(host)) return false;
    uint16_t port = 0;
    if (!portText.empty()) {
        const auto value = toInt64(portText);
        if (!value || *value < 1 || *value > 65535) return false;
        port = static_cast<uint16_t>(*value);
    }
    parts.host = host;
    parts.port = port;
    return true;
}

}  // namespace

bool cutUri(std::string_view text, UriParts& parts) {
    const std::string_view t = trim(text);
    if (t.empty()) return false;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;

    parts.scheme = t.substr(0, colon);
    std::string_view rest = t.substr(colon + 1);

    if (iequals(parts.scheme, "tel")) {
        const size_t semi = rest.find(';');
        parts.user = rest.substr(0, semi);
        if (parts.user.empty()) return false;
        if (semi != std::string_view::npos) parts.params = rest.substr(semi + 1);
        return true;
    }
    if (!iequals(parts.scheme, "sip") && !iequals(parts.scheme, "sips")) return false;
    if (rest.empty()) return false;

    // The user part may itself hold '?' (RFC 3261 section 25.1, user-unreserved),
    // so the headers begin only at the first '?' after the user-info. The
    // user-info ends at the last '@' before that '?', which keeps a stray '@'
    // inside the user and one inside the headers where each belongs.
    const size_t firstAt = rest.find('@');
    if (firstAt != std::string_view::npos) {
        const size_t question = rest.find('?', firstAt);
        const size_t at = rest.rfind('@', question);
        const std::string_view userInfo = rest.substr(0, at);
        const size_t userColon = userInfo.find(':');
        parts.user = userInfo.substr(0, userColon);
        if (parts.user.empty()) return false;
        if (userColon != std::string_view::npos) parts.password = userInfo.substr(userColon + 1);
        rest = rest.substr(at + 1);
    }

    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.headers = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    if (const size_t semi = rest.find(';'); semi != std::string_view::npos) {
        parts.params = rest.substr(semi + 1);
        rest = rest.substr(0, semi);
    }

    return cutHostPort(rest, parts);
}

SipUri makeUri(const UriParts& parts) {
    SipUri uri;
    uri.scheme = toLower(parts.scheme);
    uri.user = parts.user;
    uri.password = parts.password;
    uri.host = parts.host;
    uri.port = parts.port;
    if (parts.params) uri.params = parseParams(*parts.params, ';');
    if (parts.headers) uri.headers = *parts.headers;
    return uri;
}

std::optional<SipUri> SipUri::parse(std::string_view text) {
    UriParts parts;
    if (!cutUri(text, parts)) return std::nullopt;
    return makeUri(parts);
}

void appendUri(std::string& out, const SipUri& uri) {
    appendWithoutLineBreaks(out, uri.scheme);
    out.push_back(':');
    if (uri.scheme == "tel") {
        appendWithoutLineBreaks(out, uri.user);
        appendParams(out, uri.params, ';');
        return;
    }
    if (!uri.user.empty()) {
        appendWithoutLineBreaks(out, uri.user);
        if (!uri.password.empty()) {
            out.push_back(':');
            appendWithoutLineBreaks(out, uri.password);
        }
        out.push_back('@');
    }
    appendWithoutLineBreaks(out, uri.host);
    if (uri.port != 0) {
        out.push_back(':');
        appendDecimal(out, uri.port);
    }
    appendParams(out, uri.params, ';');
    if (!uri.headers.empty()) {
        out.push_back('?');
        appendWithoutLineBreaks(out, uri.headers);
    }
}

std::string SipUri::toString() const {
    std::string out;
    out.reserve(scheme.size() + user.size() + password.size() + host.size() + headers.size() + 16);
    appendUri(out, *this);
    return out;
}

std::string SipUri::transportParam() const {
    for (const SipParam& p : params) {
        if (iequals(p.name, "transport")) return p.value ? toLower(*p.value) : std::string();
    }
    return {};
}

uint16_t SipUri::defaultPort() const {
    if (port != 0) return port;
    if (scheme == "sips" || transportParam() == "tls") return 5061;
    return 5060;
}

bool SipUri::operator==(const SipUri& other) const {
    if (scheme != other.scheme || user != other.user || password != other.password) return false;
    if (!iequals(host, other.host)) return false;
    if (port != other.port) return false;
    // RFC 3261 section 19.1.4: these must match when either side has them.
    for (std::string_view name : {"user", "ttl", "method", "maddr", "transport"}) {
        const auto mine = findParam(params, name);
        const auto theirs = findParam(other.params, name);
        if (mine.has_value() != theirs.has_value()) return false;
        if (mine && !iequals(*mine, *theirs)) return false;
    }
    // First occurrences on both sides, so a URI with a repeated parameter
    // still equals itself.
    for (size_t i = 0; i < params.size(); ++i) {
        const SipParam& p = params[i];
        const auto earlier = params.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::any_of(params.begin(), earlier, [&](const SipParam& q) { return iequals(q.name, p.name); })) {
            continue;
        }
        const auto theirs = findParam(other.params, p.name);
        if (theirs && !iequals(p.value.value_or(std::string()), *theirs)) return false;
    }
    return true;
}

}  // namespace qvsip
