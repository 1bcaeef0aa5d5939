#include "foundation/SipUri.h"

#include <algorithm>
#include <cstddef>

#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

bool hostHasForbiddenByte(std::string_view host) {
    return host.find_first_of(" \t\"<>@") != std::string_view::npos;
}

// Reads "host[:port]" into the URI; false when either part is unacceptable.
bool parseHostPort(std::string_view text, SipUri& uri) {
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
    uri.host = std::string(host);
    uri.port = port;
    return true;
}

}  // namespace

std::optional<SipUri> SipUri::parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;

    SipUri uri;
    uri.scheme = toLower(t.substr(0, colon));
    std::string_view rest = t.substr(colon + 1);

    if (uri.scheme == "tel") {
        const size_t semi = rest.find(';');
        const std::string_view number = rest.substr(0, semi);
        if (number.empty()) return std::nullopt;
        uri.user = std::string(number);
        if (semi != std::string_view::npos) uri.params = parseParams(rest.substr(semi + 1), ';');
        return uri;
    }
    if (uri.scheme != "sip" && uri.scheme != "sips") return std::nullopt;
    if (rest.empty()) return std::nullopt;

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
        const std::string_view user = userInfo.substr(0, userColon);
        if (user.empty()) return std::nullopt;
        uri.user = std::string(user);
        if (userColon != std::string_view::npos) uri.password = std::string(userInfo.substr(userColon + 1));
        rest = rest.substr(at + 1);
    }

    std::string_view headers;
    bool hasHeaders = false;
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        headers = rest.substr(question + 1);
        hasHeaders = true;
        rest = rest.substr(0, question);
    }

    std::string_view paramText;
    bool hasParams = false;
    if (const size_t semi = rest.find(';'); semi != std::string_view::npos) {
        paramText = rest.substr(semi + 1);
        hasParams = true;
        rest = rest.substr(0, semi);
    }

    if (!parseHostPort(rest, uri)) return std::nullopt;
    if (hasParams) uri.params = parseParams(paramText, ';');
    if (hasHeaders) uri.headers = std::string(headers);
    return uri;
}

std::string SipUri::toString() const {
    std::string out;
    out.reserve(scheme.size() + user.size() + password.size() + host.size() + headers.size() + 16);
    appendWithoutLineBreaks(out, scheme);
    out.push_back(':');
    if (scheme == "tel") {
        appendWithoutLineBreaks(out, user);
        out += formatParams(params, ';');
        return out;
    }
    if (!user.empty()) {
        appendWithoutLineBreaks(out, user);
        if (!password.empty()) {
            out.push_back(':');
            appendWithoutLineBreaks(out, password);
        }
        out.push_back('@');
    }
    appendWithoutLineBreaks(out, host);
    if (port != 0) {
        out.push_back(':');
        out += std::to_string(port);
    }
    out += formatParams(params, ';');
    if (!headers.empty()) {
        out.push_back('?');
        appendWithoutLineBreaks(out, headers);
    }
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
