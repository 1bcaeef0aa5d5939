#pragma once

// A sip, sips or tel URI as written: nothing is unescaped and only the scheme is
// case-folded. The parser is lenient and rejects only what it cannot place.
// A plain value type; thread: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipParam.h"

namespace qvsip {

struct SipUri {
    std::string scheme = "sip";
    // The user part as written (may hold ';' user parameters), or a tel number.
    std::string user;
    std::string password;
    // As written; an IPv6 reference keeps its brackets.
    std::string host;
    // 0 when no port was written.
    uint16_t port = 0;
    std::vector<SipParam> params;
    // The raw text after '?', neither split nor decoded.
    std::string headers;

    SipUri() = default;
    SipUri(std::string user, std::string host, uint16_t port = 0)
        : user(std::move(user)), host(std::move(host)), port(port) {}

    // Empty when the text is not a URI we accept; never throws, never logs.
    static std::optional<SipUri> parse(std::string_view text);

    // The printed form; CR, LF and NUL in any part are left out.
    std::string toString() const;

    // Lower-cased value of the first "transport" parameter, "" when none.
    std::string transportParam() const;

    // The port, else 5061 for sips or transport=tls, else 5060.
    uint16_t defaultPort() const;

    // RFC 3261 section 19.1.4 comparison, lenient on parameters that only one
    // side has; the headers take no part.
    bool operator==(const SipUri& other) const;
};

}  // namespace qvsip
