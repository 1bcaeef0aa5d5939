#pragma once

// The texts of call transfer: the Replaces value (RFC 3891) and the escaping
// of URI headers in a Refer-To. Plain functions; thread: any.

#include <optional>
#include <string>
#include <string_view>

namespace qvsip {

// A parsed Replaces value: the dialog it names, with the to-tag as the tag of
// the side that receives it.
struct ReplacesInfo {
    std::string callId;
    std::string toTag;
    std::string fromTag;
    bool earlyOnly = false;
};

// Empty unless the Call-ID, to-tag and from-tag are all present.
std::optional<ReplacesInfo> parseReplaces(std::string_view value);

// "%" and two hex digits become that byte; everything else, "+" included, is
// copied.
std::string percentDecode(std::string_view text);

// The value of a URI header with the characters that would end it or the URI
// written as %XX.
std::string escapeUriHeader(std::string_view value);

}  // namespace qvsip
