#pragma once

#include "media/AudioCodec.h"

namespace qvsip {

AudioCodecInfo pcmuCodecInfo();
AudioCodecInfo pcmaCodecInfo();

// ITU-T G.711 per-sample conversions.
uint8_t linearToUlaw(int16_t sample);
int16_t ulawToLinear(uint8_t code);
uint8_t linearToAlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);

// G.711 mu-law ("PCMU") or A-law ("PCMA"). Keeps no state between calls, so one
// instance encodes or decodes blocks of any length.
// Thread: any; nothing changes while encoding or decoding.
class G711Codec final : public AudioCodec {
public:
    explicit G711Codec(bool muLaw);

    const AudioCodecInfo& info() const override { return info_; }
    bool encode(const int16_t* pcm, size_t samples, std::vector<uint8_t>& out) const override;
    bool decode(const uint8_t* payload, size_t bytes, std::vector<int16_t>& out) const override;

private:
    bool muLaw_;
    AudioCodecInfo info_;
};

} // namespace qvsip
