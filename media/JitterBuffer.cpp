#include "media/JitterBuffer.h"

#include <algorithm>

namespace qvsip {

namespace {

// The first packet's number leaves room below it for packets sent earlier.
constexpr uint64_t kFirstOffset = 0x100000;

} // namespace

JitterBuffer::JitterBuffer(size_t minDepth, size_t maxDepth)
    : minDepth_(std::max<size_t>(minDepth, 1)), maxDepth_(std::max(maxDepth, std::max<size_t>(minDepth, 1) + 1)) {}

uint64_t JitterBuffer::extend(uint16_t sequence) const {
    if (!seenFirst_) return sequence + kFirstOffset;
    const auto delta = static_cast<int16_t>(static_cast<uint16_t>(sequence - static_cast<uint16_t>(highest_)));
    return highest_ + static_cast<uint64_t>(static_cast<int64_t>(delta));
}

void JitterBuffer::push(RtpPacket packet) {
    push(std::move(packet), resets());
}

uint64_t JitterBuffer::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

void JitterBuffer::push(RtpPacket packet, uint64_t resets) {
    std::lock_guard lock(mutex_);
    if (resets != resets_) return;
    // A new source numbers and stamps its packets afresh (RFC 3550 section
    // 8): the old one's numbering must not make them late.
    if (seenFirst_ && packet.ssrc != ssrc_) restart();
    ssrc_ = packet.ssrc;
    const uint64_t number = extend(packet.sequence);
    if (!seenFirst_) {
        highest_ = number;
        highestTimestamp_ = packet.timestamp;
    } else if (number > highest_) {
        const int64_t ahead = static_cast<int32_t>(packet.timestamp - highestTimestamp_);
        if (!playing_ && !packets_.empty() && packetUnits_ > 0) {
            // Time the sequence numbers do not account for passed without
            // packets; the sender's clock runs on meanwhile (RFC 3550 section
            // 5.1). Longer than the depth, and what waited would play late.
            const int64_t unsent = ahead - static_cast<int64_t>(number - highest_) * packetUnits_;
            if (unsent >= static_cast<int64_t>(minDepth_ * packetUnits_)) {
                stats_.late += packets_.size();
                packets_.clear();
                waited_ = 0;
            }
        }
        if (number == highest_ + 1 && ahead > 0) packetUnits_ = static_cast<uint32_t>(ahead);
        highest_ = number;
        highestTimestamp_ = packet.timestamp;
    }
    seenFirst_ = true;
    ++stats_.received;

    // Below the next number to play is late, also once the buffer ran dry:
    // a duplicate or a straggler of what was played must not wait out the
    // depth and play again. Far below is a sender numbering afresh.
    if (number < next_ && (playing_ || next_ - number <= maxDepth_)) {
        ++stats_.late;
        return;
    }
    if (packets_.count(number)) {
        ++stats_.duplicate;
        return;
    }
    packets_.emplace(number, std::move(packet));

    while (packets_.size() > maxDepth_) {
        const uint64_t removed = packets_.begin()->first;
        packets_.erase(packets_.begin());
        ++stats_.overflow;
        if (playing_ && removed >= next_) next_ = removed + 1;
    }
}

void JitterBuffer::trackDepth(size_t held) {
    windowMinDepth_ = std::min(windowMinDepth_, held);
    if (++windowPops_ < kDrainWindowPops) return;
    // A whole window never went below this depth: the surplus over the
    // minimum (plus slack for ordinary jitter) is delay nobody needs.
    const size_t keep = minDepth_ + kDrainSlackPackets;
    drainLeft_ = windowMinDepth_ > keep ? windowMinDepth_ - keep : 0;
    drainCountdown_ = kDrainSpacingPops;
    windowMinDepth_ = SIZE_MAX;
    windowPops_ = 0;
}

int JitterBuffer::pop(RtpPacket& out) {
    return pop(out, 0, 0);
}

int JitterBuffer::pop(RtpPacket& out, size_t elapsed, size_t perPacket) {
    std::lock_guard lock(mutex_);
    if (!playing_) {
        if (packets_.empty()) {
            waited_ = 0;
            return Nothing;
        }
        waited_ += elapsed;
        const bool waitedEnough = perPacket > 0 && waited_ >= uint64_t{minDepth_} * perPacket;
        if (packets_.size() < minDepth_ && !waitedEnough) return Nothing;
        playing_ = true;
        waited_ = 0;
        next_ = packets_.begin()->first;
        windowMinDepth_ = SIZE_MAX;
        windowPops_ = 0;
        drainLeft_ = 0;
    }
    if (packets_.empty()) {
        ++stats_.underrun;
        playing_ = false;
        return Nothing;
    }

    auto oldest = packets_.begin();
    if (oldest->first > next_ && oldest->first - next_ > maxDepth_) {
        // A gap wider than the buffer can hold is a jump of the sender's
        // sequence numbers, not loss: play on from the new numbering.
        next_ = oldest->first;
    }

    trackDepth(packets_.size());
    if (drainLeft_ > 0 && --drainCountdown_ == 0) {
        drainCountdown_ = kDrainSpacingPops;
        if (oldest->first == next_ && packets_.size() > minDepth_ + kDrainSlackPackets) {
            // Skip one packet to shed one packet time of delay.
            packets_.erase(oldest);
            ++stats_.overflow;
            ++next_;
            --drainLeft_;
            oldest = packets_.begin();
        }
    }

    if (oldest->first == next_) {
        out = std::move(oldest->second);
        packets_.erase(oldest);
        ++next_;
        return Packet;
    }
    if (oldest->first > next_) {
        ++stats_.lost;
        ++next_;
        return Conceal;
    }
    packets_.erase(oldest);
    return Conceal;
}

void JitterBuffer::reset() {
    std::lock_guard lock(mutex_);
    ++resets_;
    restart();
}

void JitterBuffer::restart() {
    packets_.clear();
    playing_ = false;
    seenFirst_ = false;
    highest_ = 0;
    highestTimestamp_ = 0;
    packetUnits_ = 0;
    next_ = 0;
    waited_ = 0;
    windowMinDepth_ = SIZE_MAX;
    windowPops_ = 0;
    drainLeft_ = 0;
}

size_t JitterBuffer::size() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

JitterBufferStats JitterBuffer::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

} // namespace qvsip
