#include "media/RtpReceiveStats.h"

#include <algorithm>

namespace qvsip {
namespace {

constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kSequenceMod = 65536;

}  // namespace

void RtpReceiveStats::initSequence(uint16_t sequence) {
    baseSequence = sequence;
    maxSequence = sequence;
    badSequence = kSequenceMod + 1;
    cycles = 0;
    received = 0;
    expectedPrior = 0;
    receivedPrior = 0;
}

bool RtpReceiveStats::update(uint16_t sequence, uint32_t timestamp, uint32_t arrival) {
    if (!initialised) {
        initSequence(sequence);
        initialised = true;
    } else {
        const uint16_t udelta = static_cast<uint16_t>(sequence - maxSequence);
        if (udelta < kMaxDropout) {
            if (sequence < maxSequence) cycles += kSequenceMod;
            maxSequence = sequence;
        } else if (udelta <= kSequenceMod - kMaxMisorder) {
            // RFC 3550 A.1: a large jump is believed only when the next packet follows it.
            if (sequence == badSequence) {
                initSequence(sequence);
            } else {
                badSequence = (static_cast<uint32_t>(sequence) + 1) & (kSequenceMod - 1);
                return false;
            }
        }
        // Otherwise a duplicate or late packet: counted, max sequence untouched.
    }
    ++received;

    // RFC 3550 A.8: the transit difference is taken modulo 2^32 as signed.
    const int64_t newTransit = static_cast<int64_t>(arrival) - static_cast<int64_t>(timestamp);
    if (haveTransit) {
        int32_t d = static_cast<int32_t>(static_cast<uint32_t>(newTransit - transit));
        const double magnitude = d < 0 ? -static_cast<double>(d) : static_cast<double>(d);
        jitter += (magnitude - jitter) / 16.0;
    }
    transit = newTransit;
    haveTransit = true;
    return true;
}

int64_t RtpReceiveStats::cumulativeLost() const {
    if (!initialised) return 0;
    const int64_t extendedMax = static_cast<int64_t>(cycles) + maxSequence;
    return extendedMax - static_cast<int64_t>(baseSequence) + 1 - static_cast<int64_t>(received);
}

RtcpReportBlock RtpReceiveStats::makeReportBlock(uint32_t ssrc, int64_t nowMs) {
    RtcpReportBlock block;
    block.ssrc = ssrc;
    if (!initialised) return block;
    const uint32_t extendedMax = cycles + maxSequence;
    const uint32_t expected = extendedMax - baseSequence + 1;
    const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received);
    block.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, INT32_MIN, INT32_MAX));
    const uint32_t expectedInterval = expected - expectedPrior;
    const uint32_t receivedInterval = received - receivedPrior;
    const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    expectedPrior = expected;
    receivedPrior = received;
    if (expectedInterval != 0 && lostInterval > 0) {
        block.fractionLost = static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
    }
    block.extendedHighestSequence = extendedMax;
    block.jitter = static_cast<uint32_t>(jitter);
    block.lsr = lsr;
    if (lsr != 0 && nowMs >= lastSrArrivalMs) {
        block.dlsr = static_cast<uint32_t>(((nowMs - lastSrArrivalMs) * 65536) / 1000);
    }
    return block;
}

void RtpReceiveStats::onSenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, int64_t arrivalMs) {
    lsr = (ntpSeconds << 16) | (ntpFraction >> 16);
    lastSrArrivalMs = arrivalMs;
}

}  // namespace qvsip
