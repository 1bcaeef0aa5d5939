#pragma once

// A name-address header value (From, To, Contact, Route, Record-Route,
// Refer-To): optional display name, URI and header parameters, or the Contact
// wildcard "*". A plain value type; thread: any.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipParam.h"
#include "foundation/SipUri.h"

namespace qvsip {

struct NameAddr {
    // Unquoted and unescaped; empty when none.
    std::string displayName;
    SipUri uri;
    // Header parameters (tag, expires, +sip.instance...) in the order written.
    std::vector<SipParam> params;
    // True only for the Contact value "*"; every other field then stays default.
    bool wildcard = false;

    // Empty when the URI does not parse, '<' has no '>' or text follows '>'
    // that is not a parameter list.
    static std::optional<NameAddr> parse(std::string_view text);

    // Always in angle brackets; a display name is always quoted.
    std::string toString() const;

    bool operator==(const NameAddr&) const = default;
};

// NameAddr::parse of each text, keeping the ones that parse, in order.
std::vector<NameAddr> parseNameAddrList(const std::vector<std::string>& values);

}  // namespace qvsip
