#pragma once

// A 16-bit mono PCM WAV file at 8000 Hz, for the audio source of a peer
// phone in the tests.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <fstream>
#include <string>
#include <vector>

namespace qvsip::test {

inline void writeWav(const std::string& path, const std::vector<int16_t>& pcm) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto dataBytes = static_cast<uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le32(36 + dataBytes) << "WAVEfmt " << le32(16) << le16(1) << le16(1) << le32(8000)
        << le32(16000) << le16(2) << le16(16) << "data" << le32(dataBytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), dataBytes);
}

// A sine tone of the given length and pitch at 8000 Hz.
inline void writeTone(const std::string& path, uint32_t seconds, double hertz) {
    std::vector<int16_t> pcm(8000 * seconds);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 8000));
    }
    writeWav(path, pcm);
}

}  // namespace qvsip::test
