#pragma once

#include "media/RtpPacket.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace qvsip {

struct JitterBufferStats {
    uint64_t received = 0;
    uint64_t late = 0;
    uint64_t duplicate = 0;
    uint64_t overflow = 0;  // dropped because the buffer was too deep
    uint64_t lost = 0;
    uint64_t underrun = 0;

    bool operator==(const JitterBufferStats&) const = default;
};

// The receive-side reorder buffer of a media session: orders packets by
// extended sequence number, holds playout back until a minimum depth, drops
// late, duplicate and excess packets, and tells playout when to conceal.
// It gives latency back: a sequence jump larger than the buffer resynchronises
// at once, and depth that stays above the minimum for a whole window (after a
// stall and its burst) is drained one packet at a time. Packets still waiting
// for the minimum depth when the sender falls silent for longer than that
// depth (a hold, a pause in sending) are dropped once it sends again: the RTP
// timestamp says their time passed while nothing was played. A playout that
// tells its time never lets them wait that long.
// Thread: any; push on an RTP worker, pop on the playout thread, reset on the
// thread that changes the media direction. Every operation holds the mutex.
// Owner: MediaSession.
class JitterBuffer {
public:
    enum PopResult : int { Packet = 0, Conceal = 1, Nothing = 2 };

    // Pops counted per window before extra depth is given back; one pop per
    // packet time, so 50 pops are one second of 20 ms packets.
    static constexpr uint32_t kDrainWindowPops = 50;
    // While draining, one packet in this many pops is dropped.
    static constexpr uint32_t kDrainSpacingPops = 3;
    // Depth beyond the minimum that is never drained: room for ordinary jitter.
    static constexpr size_t kDrainSlackPackets = 0;

    JitterBuffer(size_t minDepth, size_t maxDepth);

    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    void push(RtpPacket packet);
    // As push, unless the buffer was reset since `resets` was read: a packet
    // let in before a direction change must not outlive the reset.
    void push(RtpPacket packet, uint64_t resets);
    uint64_t resets() const;
    // 0: a packet moved into out; 1: conceal one packet; 2: nothing to play yet.
    int pop(RtpPacket& out);
    // As pop, from a playout that says how much time passed since its last
    // pop (`elapsed`) and how long one packet plays (`perPacket`), in any one
    // unit. Packets waiting for the minimum depth start playing once they
    // have waited that depth's time: a talkspurt shorter than the depth (a
    // sender with silence suppression) is played in its time, not held back.
    int pop(RtpPacket& out, size_t elapsed, size_t perPacket);
    void reset();
    size_t size() const;
    JitterBufferStats stats() const;

private:
    uint64_t extend(uint16_t sequence) const;
    void trackDepth(size_t held);
    // Forgets the packets and the numbering; the mutex is held.
    void restart();

    mutable std::mutex mutex_;
    std::map<uint64_t, RtpPacket> packets_;
    const size_t minDepth_;
    const size_t maxDepth_;
    bool playing_ = false;
    bool seenFirst_ = false;
    uint32_t ssrc_ = 0;  // of the packets numbered since the last restart
    uint64_t highest_ = 0;
    uint32_t highestTimestamp_ = 0;
    // RTP clock units of one packet, from the last two consecutive packets;
    // 0 until two were seen.
    uint32_t packetUnits_ = 0;
    uint64_t next_ = 0;
    // Time the held packets have waited for the minimum depth, in the unit
    // of the playout's pops.
    uint64_t waited_ = 0;
    JitterBufferStats stats_;
    uint64_t resets_ = 0;

    // Latency give-back: the smallest depth seen at a pop in the current
    // window, the pops counted in it, and the packets still to drop.
    size_t windowMinDepth_ = SIZE_MAX;
    uint32_t windowPops_ = 0;
    size_t drainLeft_ = 0;
    uint32_t drainCountdown_ = 0;
};

} // namespace qvsip
