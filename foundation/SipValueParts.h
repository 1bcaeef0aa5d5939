#pragma once

// The pieces of a URI, a name-address, a Via and a CSeq as their parsers cut
// them: views into the text, nothing copied. The value types build themselves
// from these, and message validation uses them alone, since it only needs to
// know that a value parses; one grammar serves both, so they cannot disagree.
// Also the appenders behind the printers, so a message is written into one
// buffer without a string per part.
// Thread: any; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipParam.h"

namespace qvsip {

struct SipUri;

struct UriParts {
    std::string_view scheme;  // as written; compare ignoring case
    std::string_view user;    // the number of a tel URI
    std::string_view password;
    std::string_view host;
    uint16_t port = 0;
    std::optional<std::string_view> params;  // after the ';'
    std::optional<std::string_view> headers;  // after the '?'
};

struct NameAddrParts {
    bool wildcard = false;
    std::string_view displayName;  // before '<', still quoted; empty for a bare URI
    UriParts uri;
    std::optional<std::string_view> params;  // after the ';'
};

struct ViaParts {
    std::string_view protocol;
    std::string_view version;
    std::string_view transport;  // as written; stored upper case
    std::string_view host;
    uint16_t port = 0;
    std::optional<std::string_view> params;  // after the ';'
};

struct CSeqParts {
    uint32_t number = 0;
    std::string_view method;
};

// False when the text does not parse; the parts are then unspecified.
bool cutUri(std::string_view text, UriParts& parts);
bool cutNameAddr(std::string_view text, NameAddrParts& parts);
bool cutVia(std::string_view text, ViaParts& parts);
bool cutCSeq(std::string_view text, CSeqParts& parts);

// The URI that SipUri::parse gives for the text these parts were cut from.
SipUri makeUri(const UriParts& parts);

// What formatParams and SipUri::toString return, appended to out.
void appendParams(std::string& out, const std::vector<SipParam>& params, char separator);
void appendUri(std::string& out, const SipUri& uri);

}  // namespace qvsip
