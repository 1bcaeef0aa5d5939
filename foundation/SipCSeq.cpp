#include "foundation/SipCSeq.h"

#include "foundation/TextUtil.h"

namespace qvsip {

std::optional<SipCSeq> SipCSeq::parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    const size_t gap = t.find_first_of(" \t");
    if (gap == std::string_view::npos) return std::nullopt;
    const auto number = toUInt32(t.substr(0, gap));
    if (!number) return std::nullopt;
    const std::string_view method = trim(t.substr(gap + 1));
    if (method.empty()) return std::nullopt;
    if (*number >= 0x80000000u) return std::nullopt;
    return SipCSeq{*number, std::string(method)};
}

}  // namespace qvsip
