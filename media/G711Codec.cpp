#include "media/G711Codec.h"

#include <algorithm>
#include <cstdlib>

namespace qvsip {

namespace {

// Segment ends of the reference conversion: mu-law on the biased magnitude,
// A-law on the 13-bit value.
constexpr int kUlawSegmentEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
constexpr int kAlawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kUlawBias = 132;
constexpr int kUlawClip = 32635;

int segmentOf(int value, const int (&ends)[8]) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

AudioCodecInfo g711Info(bool muLaw) {
    AudioCodecInfo info;
    info.name = muLaw ? "PCMU" : "PCMA";
    info.payloadType = muLaw ? 0 : 8;
    info.clockRate = 8000;
    info.sampleRate = 8000;
    info.channels = 1;
    info.frameMs = 10;
    info.frameSamples = 80;
    return info;
}

} // namespace

AudioCodecInfo pcmuCodecInfo() { return g711Info(true); }
AudioCodecInfo pcmaCodecInfo() { return g711Info(false); }

uint8_t linearToUlaw(int16_t sample) {
    const int x = sample;
    const int mask = x < 0 ? 0x7F : 0xFF;
    const int magnitude = std::min(std::abs(x), kUlawClip) + kUlawBias;
    const int segment = segmentOf(magnitude, kUlawSegmentEnd);
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((segment << 4) | ((magnitude >> (segment + 3)) & 0x0F)) ^ mask);
}

int16_t ulawToLinear(uint8_t code) {
    const int u = ~code & 0xFF;
    const int t = (((u & 0x0F) << 3) + kUlawBias) << ((u >> 4) & 7);
    return static_cast<int16_t>((u & 0x80) ? kUlawBias - t : t - kUlawBias);
}

uint8_t linearToAlaw(int16_t sample) {
    int v = sample >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = ~v;
    }
    const int segment = segmentOf(v, kAlawSegmentEnd);
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    const int mantissa = (segment < 2 ? v >> 1 : v >> segment) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

int16_t alawToLinear(uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a >> 4) & 7;
    if (segment == 0)
        t += 8;
    else if (segment == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

G711Codec::G711Codec(bool muLaw) : muLaw_(muLaw), info_(g711Info(muLaw)) {}

bool G711Codec::encode(const int16_t* pcm, size_t samples, std::vector<uint8_t>& out) const {
    const size_t start = out.size();
    out.resize(start + samples);
    uint8_t* dst = out.data() + start;
    if (muLaw_)
        for (size_t i = 0; i < samples; ++i) dst[i] = linearToUlaw(pcm[i]);
    else
        for (size_t i = 0; i < samples; ++i) dst[i] = linearToAlaw(pcm[i]);
    return true;
}

bool G711Codec::decode(const uint8_t* payload, size_t bytes, std::vector<int16_t>& out) const {
    const size_t start = out.size();
    out.resize(start + bytes);
    int16_t* dst = out.data() + start;
    if (muLaw_)
        for (size_t i = 0; i < bytes; ++i) dst[i] = ulawToLinear(payload[i]);
    else
        for (size_t i = 0; i < bytes; ++i) dst[i] = alawToLinear(payload[i]);
    return true;
}

} // namespace qvsip
