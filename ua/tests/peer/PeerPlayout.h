#pragma once

// Audio of the far end as sipp sends it, and the playout side of our call
// paced by what arrived.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "media/G711Codec.h"
#include "media/MediaSession.h"

namespace qvsip::test {

inline constexpr size_t kPlayoutBlock = 160;  // 20 ms at 8000 Hz, the streams' packet time

inline int16_t toneSample(uint32_t n) {
    return static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(n) / 8000));
}

// One second of a 400 Hz tone as raw PCMU, which sipp's rtp_stream loops.
inline void writeToneStream(const std::string& path) {
    std::string bytes(8000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(linearToUlaw(toneSample(static_cast<uint32_t>(i))));
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// The playout side of the call, as a sound device drives it but paced by the
// stream: one block per packet the session received, so it never runs ahead
// of what arrived. Keeps the samples decoded from received packets.
struct Playout {
    std::shared_ptr<MediaSession> media;
    uint64_t blocksRead = 0;
    size_t decoded = 0;
    std::vector<int16_t> heard{};

    void follow() {
        std::vector<int16_t> block(kPlayoutBlock);
        const uint64_t received = media->rtpSession().stats().packetsReceived;
        for (; blocksRead < received; ++blocksRead) {
            const size_t got = media->readAudio(block.data(), block.size());
            decoded += got;
            heard.insert(heard.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
        }
    }
};

}  // namespace qvsip::test
