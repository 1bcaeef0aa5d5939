#include "foundation/SipCSeq.h"

#include "foundation/SipValueParts.h"
#include "foundation/TextUtil.h"

namespace qvsip {

bool cutCSeq(std::string_view text, CSeqParts& parts) {
    const std::string_view t = trim(text);
    if (t.empty()) return false;
    const size_t gap = t.find_first_of(" \t");
    if (gap == std::string_view::npos) return false;
    const auto number = toUInt32(t.substr(0, gap));
    if (!number) return false;
    parts.method = trim(t.substr(gap + 1));
    if (parts.method.empty()) return false;
    if (*number >= 0x80000000u) return false;
    parts.number = *number;
    return true;
}

std::optional<SipCSeq> SipCSeq::parse(std::string_view text) {
    CSeqParts parts;
    if (!cutCSeq(text, parts)) return std::nullopt;
    return SipCSeq{parts.number, std::string(parts.method)};
}

}  // namespace qvsip
