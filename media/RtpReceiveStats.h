#pragma once

#include <cstdint>

#include "media/RtcpPacket.h"

namespace qvsip {

// Receive statistics of one RTP source (RFC 3550 appendix A.1 and A.8),
// from which the RTCP report blocks are made.
// Thread: not synchronised; the owning RtpSession calls it under its mutex.
struct RtpReceiveStats {
    bool initialised = false;
    uint16_t maxSequence = 0;
    uint32_t cycles = 0;  // sequence wraps x 65536
    uint32_t baseSequence = 0;
    uint32_t badSequence = 0x10001;  // RTP_SEQ_MOD + 1: no jump being probed
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    int64_t transit = 0;
    bool haveTransit = false;
    double jitter = 0.0;  // timestamp units
    uint32_t lsr = 0;     // middle 32 bits of the last SR's NTP time; 0 = none
    int64_t lastSrArrivalMs = 0;

    // False when the packet must be dropped (the first of a large jump).
    bool update(uint16_t sequence, uint32_t timestamp, uint32_t arrival);
    void initSequence(uint16_t sequence);
    int64_t cumulativeLost() const;
    // Advances the interval counters: call once per report sent.
    RtcpReportBlock makeReportBlock(uint32_t ssrc, int64_t nowMs);
    void onSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, int64_t arrivalMs);
};

}  // namespace qvsip
