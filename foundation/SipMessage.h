#pragma once

// One SIP request or response: the in-memory form that the parser produces,
// the stack builds and reads, and the serializer writes.
// A plain value type, copied freely; no threads, no shared state. The model
// does not check what callers put in; parse() checks what arrives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NameAddr.h"
#include "foundation/SipCSeq.h"
#include "foundation/SipHeader.h"
#include "foundation/SipUri.h"
#include "foundation/SipVia.h"

namespace qvsip {

struct SipMessage {
    bool isRequest = true;
    // As written, case kept; empty for responses.
    std::string method;
    SipUri requestUri;
    int32_t statusCode = 0;
    std::string reason;
    // Wire order; several headers may share a name. headers(name) gives the
    // values of one name.
    SipHeaderList headers;
    std::string body;

    // Every name below is canonicalised, then compared ignoring case, so "i",
    // "call-id" and "CALL-ID" all find "Call-ID".
    void addHeader(std::string_view name, std::string value);
    // Before the first header of that name, or first of all when there is none.
    void prependHeader(std::string_view name, std::string value);
    // The first header of that name takes the value, later ones go.
    void setHeader(std::string_view name, std::string value);
    void removeHeader(std::string_view name);
    void removeHeaders(std::string_view name);
    bool hasHeader(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;

    // A non-empty type replaces every Content-Type; an empty type removes them
    // only with an empty body. Content-Length is written by toString().
    void setBody(std::string body, const std::string& contentType);

    // Typed getters: absent or malformed values give the empty result.
    std::string callId() const;
    std::optional<NameAddr> from() const;
    std::optional<NameAddr> to() const;
    std::optional<SipCSeq> cseq() const;
    std::optional<SipVia> topVia() const;
    // Empty when any Via fails to parse.
    std::vector<SipVia> vias() const;
    std::vector<NameAddr> contacts() const;
    std::vector<NameAddr> routes() const;
    std::vector<NameAddr> recordRoutes() const;
    // Cut before ';', trimmed, lower-cased.
    std::string contentType() const;
    // Values beyond the 32-bit range clamp to its ends (RFC 3261 section 20.19).
    std::optional<int32_t> expires() const;
    std::optional<int32_t> maxForwards() const;

    static SipMessage makeRequest(const std::string& method, const SipUri& requestUri);
    // An empty reason becomes defaultReasonPhrase(status).
    static SipMessage makeResponse(int status, const std::string& reason);
    // RFC 3261 section 8.2.6.2: Via, From, To (tagged), Call-ID and CSeq of the
    // request; Timestamp for 100; Record-Route for 101 to 299.
    static SipMessage createResponse(const SipMessage& request, int status, const std::string& reason,
                                     const std::string& toTag);

    // The message in text, or empty with one fixed error text. Lenient on line
    // ends (bare LF) and folded lines; never throws, never logs.
    static std::optional<SipMessage> parse(std::string_view text, std::string* error = nullptr);
    // The checks every received message passes before the transaction layer.
    static bool validate(const SipMessage& message, std::string* error = nullptr);

    // Wire form: CR LF line ends, Content-Length last and computed from the
    // body. CR, LF and NUL inside names, values, the start line or the URI are
    // left out, so no field can add a line of its own.
    std::string toString() const;

    bool operator==(const SipMessage&) const = default;
};

// The standard reason phrase of a status, or the word of its class.
const char* defaultReasonPhrase(int status);

}  // namespace qvsip
