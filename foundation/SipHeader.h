#pragma once

// One header field of a SIP message, the header list of a message and the
// canonical form of header names.

#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

struct SipHeader {
    // Canonical form (canonicalHeaderName) when added through SipMessage.
    std::string name;
    std::string value;

    bool operator==(const SipHeader&) const = default;
};

// The headers of a message in wire order. Besides being the vector itself it
// answers list(name): the values of every header of that name, in order, with
// names compared as SipMessage compares them (compact forms, any case).
class SipHeaderList : public std::vector<SipHeader> {
public:
    using std::vector<SipHeader>::vector;

    std::vector<std::string> operator()(std::string_view name) const;
};

// Trimmed and lower-cased, then a compact form expanded, a special form
// ("Call-ID", "CSeq", "WWW-Authenticate", "MIME-Version", "RAck", "RSeq")
// taken, or else Title-Cased at every '-'.
std::string canonicalHeaderName(std::string_view name);

// Whether a header name, compared ignoring case, is one of the headers whose
// received value is split at top-level commas into one header per entry.
bool isListHeader(std::string_view name);

// The canonical spelling of a trimmed name that is a compact form or one of
// the well-known names, in any case, without a copy; empty for any other name,
// which canonicalHeaderName builds. list, when given, is set for a known name
// to whether its canonical form is a list header.
std::string_view knownHeaderName(std::string_view name, bool* list = nullptr);

// What a name given to a look-up is compared with, ignoring case, to find the
// stored names: the same matches as its canonical form, since canonicalising
// changes nothing but letter case apart from expanding a compact form.
std::string_view headerLookupName(std::string_view name);

}  // namespace qvsip
