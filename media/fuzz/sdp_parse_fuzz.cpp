#include "media/SdpSession.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Parse, write, parse again: the second parse must succeed and write the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto sdp = qvsip::parseSdp(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!sdp) return 0;
    for (const auto& m : sdp->media) {
        (void)m.rtpMaps();
        (void)m.direction();
        (void)m.ptime();
        for (int pt : {0, 8, 96, 101}) (void)m.fmtpParams(pt);
    }
    const std::string text = sdp->toString();
    auto again = qvsip::parseSdp(text, nullptr);
    if (!again || again->toString() != text) __builtin_trap();
    return 0;
}
