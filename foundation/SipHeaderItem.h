#pragma once

// One item of a header whose value is a comma-separated list (Require,
// Supported, Allow, Accept): a token or media range with its parameters, and
// the reading of Accept's media ranges.
// A plain value type; thread: any; no state.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"

namespace qvsip {

struct SipHeaderItem {
    // Trimmed, as written.
    std::string value;
    std::vector<SipParam> params;

    bool operator==(const SipHeaderItem&) const = default;
};

// The items of one header value: cut at top-level commas (one inside a quoted
// parameter stays), each cut from its parameters at the first top-level ';';
// empty items are skipped. Never throws.
std::vector<SipHeaderItem> parseHeaderItems(std::string_view value);

// The items of every header of that name, in order.
std::vector<SipHeaderItem> headerItemList(const SipMessage& message, std::string_view name);

// Whether Accept items take a media type ("type/subtype", any case), RFC 3261
// section 20.1: "type/*" covers every subtype and "*/*" every type. The most
// specific range that covers the type decides, and a q of 0 there refuses it
// (RFC 2616 section 14.1). No items accept nothing: an empty Accept header
// means no format is acceptable.
bool acceptsMediaType(const std::vector<SipHeaderItem>& accept, std::string_view type);

}  // namespace qvsip
