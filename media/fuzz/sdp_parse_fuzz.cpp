#include "media/SdpSession.h"

#include "foundation/TextUtil.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Parse, write, parse again: the second parse must succeed and write the same text. What parses keeps
// within the bounds of a description, and the indexed rtpmap lookup agrees with the one by number.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto sdp = qvsip::parseSdp(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!sdp) return 0;
    if (sdp->media.size() > qvsip::kMaxSdpMedia) __builtin_trap();
    size_t attributes = sdp->attributes.size();
    for (const auto& m : sdp->media) {
        if (m.formats.size() > qvsip::kMaxSdpFormats) __builtin_trap();
        attributes += m.attributes.size();
        const auto maps = m.rtpMaps();
        size_t next = 0;
        for (const auto& format : m.formats) {
            const auto number = qvsip::toInt64(format);
            if (!number || *number < INT32_MIN || *number > INT32_MAX) continue;
            const auto one = m.rtpMap(static_cast<int>(*number));
            if (!one) continue;
            if (next >= maps.size() || maps[next] != *one) __builtin_trap();
            ++next;
        }
        if (next != maps.size()) __builtin_trap();
        (void)m.direction();
        (void)m.ptime();
        for (int pt : {0, 8, 96, 101}) (void)m.fmtpParams(pt);
    }
    if (attributes > qvsip::kMaxSdpAttributes) __builtin_trap();
    const std::string text = sdp->toString();
    auto again = qvsip::parseSdp(text, nullptr);
    if (!again || again->toString() != text) __builtin_trap();
    return 0;
}
