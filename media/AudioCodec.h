#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsip {

// The description of one codec as offered in SDP and used to size packets.
struct AudioCodecInfo {
    std::string name;          // RTP encoding name as written in SDP
    int32_t payloadType = -1;  // static payload type; negative or above 95 means dynamic
    int32_t clockRate = 8000;  // RTP timestamp clock, Hz
    int32_t sampleRate = 8000; // PCM samples per second in and out
    int32_t channels = 1;
    int32_t frameMs = 10;
    int32_t frameSamples = 80;
    std::string fmtp;          // format parameters to offer; may be empty

    bool operator==(const AudioCodecInfo&) const = default;
};

// Turns 16-bit linear PCM into RTP payload bytes and back.
// Thread: an instance is used by one thread at a time (the media session keeps
// its encoder under its send lock and its decoder under its receive lock).
// Owner: whoever called CodecRegistry::create.
class AudioCodec {
public:
    virtual ~AudioCodec() = default;

    virtual const AudioCodecInfo& info() const = 0;
    // Appends the payload bytes for the samples, keeping what out holds.
    virtual bool encode(const int16_t* pcm, size_t samples, std::vector<uint8_t>& out) const = 0;
    // Appends the decoded samples to out.
    virtual bool decode(const uint8_t* payload, size_t bytes, std::vector<int16_t>& out) const = 0;
    // Stands in for a lost packet; silence unless a codec knows better.
    virtual void conceal(size_t samples, std::vector<int16_t>& out) const { out.insert(out.end(), samples, 0); }
};

} // namespace qvsip
