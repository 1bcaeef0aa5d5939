// RTP parse -> serialise -> parse must agree; RTCP compounds must parse or be refused cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/RtcpPacket.h"
#include "media/RtpPacket.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)isRtcpPacket(data, size);
    if (auto packet = RtpPacket::parse(data, size)) {
        const auto wire = packet->serialize();
        auto again = RtpPacket::parse(wire.data(), wire.size());
        if (!again || again->payload != packet->payload || again->csrcs != packet->csrcs) std::abort();
    }
    if (auto compound = parseRtcp(data, size)) {
        const auto wire = serializeRtcp(*compound);
        if (!parseRtcp(wire.data(), wire.size())) std::abort();
    }
    return 0;
}
