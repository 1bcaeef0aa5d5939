#include "foundation/SipMessage.h"

#include <algorithm>
#include <limits>

#include "foundation/SipValueParts.h"
#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

// wanted is a canonical name or what headerLookupName gives.
bool sameName(const SipHeader& header, std::string_view wanted) { return iequals(header.name, wanted); }

const std::string* firstValue(const SipHeaderList& headers, std::string_view wanted) {
    for (const SipHeader& h : headers) {
        if (sameName(h, wanted)) return &h.value;
    }
    return nullptr;
}

std::optional<int32_t> clampedInt32(const std::string* text) {
    if (!text) return std::nullopt;
    const auto value = toInt64(*text);
    if (!value) return std::nullopt;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::clamp(*value, kMin, kMax));
}

std::vector<NameAddr> nameAddrs(const SipHeaderList& headers, std::string_view wanted) {
    std::vector<NameAddr> out;
    for (const SipHeader& h : headers) {
        if (!sameName(h, wanted)) continue;
        if (auto value = NameAddr::parse(h.value)) out.push_back(std::move(*value));
    }
    return out;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
    appendWithoutLineBreaks(out, name);
    out += ": ";
    appendWithoutLineBreaks(out, value);
    out += "\r\n";
}

}  // namespace

void SipMessage::addHeader(std::string_view name, std::string value) {
    headers.push_back(SipHeader{canonicalHeaderName(name), std::move(value)});
}

void SipMessage::prependHeader(std::string_view name, std::string value) {
    std::string canonical = canonicalHeaderName(name);
    const auto first = std::find_if(headers.begin(), headers.end(),
                                    [&](const SipHeader& h) { return sameName(h, canonical); });
    const auto at = first != headers.end() ? first : headers.begin();
    headers.insert(at, SipHeader{std::move(canonical), std::move(value)});
}

void SipMessage::setHeader(std::string_view name, std::string value) {
    const std::string_view wanted = headerLookupName(name);
    auto first = std::find_if(headers.begin(), headers.end(), [&](const SipHeader& h) { return sameName(h, wanted); });
    if (first == headers.end()) {
        headers.push_back(SipHeader{canonicalHeaderName(name), std::move(value)});
        return;
    }
    first->value = std::move(value);
    headers.erase(std::remove_if(first + 1, headers.end(), [&](const SipHeader& h) { return sameName(h, wanted); }),
                  headers.end());
}

void SipMessage::removeHeader(std::string_view name) {
    const std::string_view wanted = headerLookupName(name);
    const auto first = std::find_if(headers.begin(), headers.end(),
                                    [&](const SipHeader& h) { return sameName(h, wanted); });
    if (first != headers.end()) headers.erase(first);
}

void SipMessage::removeHeaders(std::string_view name) {
    const std::string_view wanted = headerLookupName(name);
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const SipHeader& h) { return sameName(h, wanted); }),
                  headers.end());
}

bool SipMessage::hasHeader(std::string_view name) const {
    return firstValue(headers, headerLookupName(name)) != nullptr;
}

std::optional<std::string> SipMessage::header(std::string_view name) const {
    const std::string* value = firstValue(headers, headerLookupName(name));
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

void SipMessage::setBody(std::string newBody, const std::string& contentType) {
    body = std::move(newBody);
    if (!contentType.empty()) {
        setHeader("Content-Type", contentType);
    } else if (body.empty()) {
        removeHeaders("Content-Type");
    }
}

std::string SipMessage::callId() const {
    const std::string* value = firstValue(headers, "Call-ID");
    return value ? std::string(trim(*value)) : std::string();
}

std::optional<NameAddr> SipMessage::from() const {
    const std::string* value = firstValue(headers, "From");
    return value ? NameAddr::parse(*value) : std::nullopt;
}

std::optional<NameAddr> SipMessage::to() const {
    const std::string* value = firstValue(headers, "To");
    return value ? NameAddr::parse(*value) : std::nullopt;
}

std::optional<SipCSeq> SipMessage::cseq() const {
    const std::string* value = firstValue(headers, "CSeq");
    return value ? SipCSeq::parse(*value) : std::nullopt;
}

std::optional<SipVia> SipMessage::topVia() const {
    const std::string* value = firstValue(headers, "Via");
    return value ? SipVia::parse(*value) : std::nullopt;
}

std::vector<SipVia> SipMessage::vias() const {
    std::vector<SipVia> out;
    for (const SipHeader& h : headers) {
        if (!sameName(h, "Via")) continue;
        auto via = SipVia::parse(h.value);
        if (!via) return {};
        out.push_back(std::move(*via));
    }
    return out;
}

std::vector<NameAddr> SipMessage::contacts() const { return nameAddrs(headers, "Contact"); }

std::vector<NameAddr> SipMessage::routes() const { return nameAddrs(headers, "Route"); }

std::vector<NameAddr> SipMessage::recordRoutes() const { return nameAddrs(headers, "Record-Route"); }

std::string SipMessage::contentType() const {
    const std::string* value = firstValue(headers, "Content-Type");
    if (!value) return {};
    const std::string_view text = *value;
    return toLower(trim(text.substr(0, text.find(';'))));
}

std::optional<int32_t> SipMessage::expires() const { return clampedInt32(firstValue(headers, "Expires")); }

std::optional<int32_t> SipMessage::maxForwards() const { return clampedInt32(firstValue(headers, "Max-Forwards")); }

SipMessage SipMessage::makeRequest(const std::string& method, const SipUri& requestUri) {
    SipMessage message;
    message.isRequest = true;
    message.method = method;
    message.requestUri = requestUri;
    return message;
}

SipMessage SipMessage::makeResponse(int status, const std::string& reason) {
    SipMessage message;
    message.isRequest = false;
    message.statusCode = status;
    message.reason = reason.empty() ? std::string(defaultReasonPhrase(status)) : reason;
    return message;
}

SipMessage SipMessage::createResponse(const SipMessage& request, int status, const std::string& reason,
                                      const std::string& toTag) {
    SipMessage response = makeResponse(status, reason);
    for (const SipHeader& h : request.headers) {
        if (iequals(h.name, "Via")) response.addHeader("Via", h.value);
    }
    if (auto from = request.header("From")) response.addHeader("From", std::move(*from));
    if (auto toText = request.header("To")) {
        auto to = NameAddr::parse(*toText);
        const bool untagged = to && findParam(to->params, "tag").value_or(std::string()).empty();
        if (untagged && !toTag.empty() && status != 100) {
            setParam(to->params, "tag", toTag);
            response.addHeader("To", to->toString());
        } else {
            response.addHeader("To", std::move(*toText));
        }
    }
    response.addHeader("Call-ID", request.callId());
    if (auto cseq = request.header("CSeq")) response.addHeader("CSeq", std::move(*cseq));
    if (status == 100) {
        if (auto timestamp = request.header("Timestamp")) response.addHeader("Timestamp", std::move(*timestamp));
    }
    if (status >= 101 && status <= 299) {
        for (const SipHeader& h : request.headers) {
            if (iequals(h.name, "Record-Route")) response.addHeader("Record-Route", h.value);
        }
    }
    return response;
}

std::string SipMessage::toString() const {
    // The head's size is known up to the URI and the numbers, so one
    // allocation holds the whole message; never less than body plus 512.
    size_t size = method.size() + reason.size() + 64 + requestUri.user.size() + requestUri.host.size() +
                  requestUri.password.size() + requestUri.headers.size() + body.size();
    for (const SipParam& p : requestUri.params) size += p.name.size() + (p.value ? p.value->size() : 0) + 2;
    for (const SipHeader& h : headers) size += h.name.size() + h.value.size() + 4;
    std::string out;
    out.reserve(std::max(size, body.size() + 512));
    if (isRequest) {
        appendWithoutLineBreaks(out, method);
        out.push_back(' ');
        appendUri(out, requestUri);
        out += " SIP/2.0\r\n";
    } else {
        out += "SIP/2.0 ";
        appendDecimal(out, statusCode);
        out.push_back(' ');
        appendWithoutLineBreaks(out, reason);
        out += "\r\n";
    }
    for (const SipHeader& h : headers) {
        if (h.name == "Content-Length") continue;
        appendLine(out, h.name, h.value);
    }
    out += "Content-Length: ";
    appendDecimal(out, static_cast<int64_t>(body.size()));
    out += "\r\n\r\n";
    out += body;
    return out;
}

const char* defaultReasonPhrase(int status) {
    switch (status) {
        case 100: return "Trying";
        case 180: return "Ringing";
        case 181: return "Call Is Being Forwarded";
        case 182: return "Queued";
        case 183: return "Session Progress";
        case 200: return "OK";
        case 202: return "Accepted";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Moved Temporarily";
        case 305: return "Use Proxy";
        case 380: return "Alternative Service";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Unsupported URI Scheme";
        case 420: return "Bad Extension";
        case 421: return "Extension Required";
        case 423: return "Interval Too Brief";
        case 480: return "Temporarily Unavailable";
        case 481: return "Call/Transaction Does Not Exist";
        case 482: return "Loop Detected";
        case 483: return "Too Many Hops";
        case 484: return "Address Incomplete";
        case 485: return "Ambiguous";
        case 486: return "Busy Here";
        case 487: return "Request Terminated";
        case 488: return "Not Acceptable Here";
        case 491: return "Request Pending";
        case 493: return "Undecipherable";
        case 500: return "Server Internal Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Server Time-out";
        case 505: return "Version Not Supported";
        case 513: return "Message Too Large";
        case 600: return "Busy Everywhere";
        case 603: return "Decline";
        case 604: return "Does Not Exist Anywhere";
        case 606: return "Not Acceptable";
        default: break;
    }
    if (status < 200) return "Provisional";
    if (status < 300) return "Success";
    if (status < 400) return "Redirection";
    if (status < 500) return "Client Error";
    if (status < 600) return "Server Error";
    return "Global Failure";
}

}  // namespace qvsip
