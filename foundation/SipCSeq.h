#pragma once

// The CSeq header value: sequence number and method.
// A plain value type; thread: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvsip {

struct SipCSeq {
    // Below 2^31 when parsed (RFC 3261 section 8.1.1.5).
    uint32_t number = 0;
    // As written, trimmed, case kept.
    std::string method;

    static std::optional<SipCSeq> parse(std::string_view text);

    bool operator==(const SipCSeq&) const = default;
};

}  // namespace qvsip
