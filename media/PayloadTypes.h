#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// One RTP payload format: a static type of RFC 3551 or a usual dynamic
// encoding, with the figures needed to size a payload.
struct RtpPayloadFormat {
    int32_t payloadType = -1;  // -1 for encodings that only have dynamic numbers
    std::string encodingName;
    int32_t mediaKind = 0;     // 0 audio, 1 video, 2 both
    int32_t clockRate = 8000;
    int32_t channels = 1;
    int32_t frameUs = 0;       // frame-based encodings; 0 for sample-based ones
    int32_t ptimeMs = 20;
    int32_t bitrate = 0;
    int32_t frameBytes = 0;
    int32_t bitsPerSample = 0;

    RtpPayloadFormat() = default;
    RtpPayloadFormat(int32_t payloadType, std::string encodingName, int32_t mediaKind, int32_t clockRate,
                     int32_t channels, int32_t frameUs, int32_t ptimeMs, int32_t bitrate, int32_t frameBytes,
                     int32_t bitsPerSample);

    bool operator==(const RtpPayloadFormat&) const = default;
};

// The fixed table; built once, read-only afterwards, safe from any thread.
const std::vector<RtpPayloadFormat>& staticPayloadFormats();
// The first row with that number; only 0..95 are looked up.
std::optional<RtpPayloadFormat> findStaticPayloadFormat(int payloadType);
// clockRate and channels 0 mean "any"; a row that matches all but the channel
// count is returned with the requested count.
std::optional<RtpPayloadFormat> findPayloadFormatByName(std::string_view name, int clockRate, int channels);
RtpPayloadFormat applyFmtpToPayloadFormat(RtpPayloadFormat format, std::string_view fmtp);
int payloadBytesForDuration(const RtpPayloadFormat& format, int durationMs);

} // namespace qvsip
