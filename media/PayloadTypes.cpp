#include "media/PayloadTypes.h"

#include "foundation/SipParam.h"
#include "foundation/TextUtil.h"

namespace qvsip {


RtpPayloadFormat::RtpPayloadFormat(int32_t payloadType_, std::string encodingName_, int32_t mediaKind_,
                                   int32_t clockRate_, int32_t channels_, int32_t frameUs_, int32_t ptimeMs_,
                                   int32_t bitrate_, int32_t frameBytes_, int32_t bitsPerSample_)
    : payloadType(payloadType_), encodingName(std::move(encodingName_)), mediaKind(mediaKind_),
      clockRate(clockRate_), channels(channels_), frameUs(frameUs_), ptimeMs(ptimeMs_), bitrate(bitrate_),
      frameBytes(frameBytes_), bitsPerSample(bitsPerSample_) {}

const std::vector<RtpPayloadFormat>& staticPayloadFormats() {
    // RFC 3551 section 6 static types, then the usual dynamic encodings. Row
    // order decides which row a lookup finds first.
    static const std::vector<RtpPayloadFormat> table = {
        {0, "PCMU", 0, 8000, 1, 0, 20, 64000, 0, 8},
        {3, "GSM", 0, 8000, 1, 20000, 20, 13200, 33, 0},
        {4, "G723", 0, 8000, 1, 30000, 30, 6300, 24, 0},
        {5, "DVI4", 0, 8000, 1, 0, 20, 32000, 0, 4},
        {6, "DVI4", 0, 16000, 1, 0, 20, 64000, 0, 4},
        {7, "LPC", 0, 8000, 1, 20000, 20, 2400, 0, 0},
        {8, "PCMA", 0, 8000, 1, 0, 20, 64000, 0, 8},
        // G722 keeps the 8000 Hz RTP clock of RFC 3551 although it samples at 16 kHz.
        {9, "G722", 0, 8000, 1, 0, 20, 64000, 0, 8},
        {10, "L16", 0, 44100, 2, 0, 20, 1411200, 0, 16},
        {11, "L16", 0, 44100, 1, 0, 20, 705600, 0, 16},
        {12, "QCELP", 0, 8000, 1, 20000, 20, 0, 0, 0},
        {13, "CN", 0, 8000, 1, 0, 20, 0, 0, 0},
        {14, "MPA", 0, 90000, 1, 0, 0, 0, 0, 0},
        {15, "G728", 0, 8000, 1, 2500, 20, 16000, 5, 0},
        {16, "DVI4", 0, 11025, 1, 0, 20, 44100, 0, 4},
        {17, "DVI4", 0, 22050, 1, 0, 20, 88200, 0, 4},
        {18, "G729", 0, 8000, 1, 10000, 20, 8000, 10, 0},
        {25, "CelB", 1, 90000, 1, 0, 0, 0, 0, 0},
        {26, "JPEG", 1, 90000, 1, 0, 0, 0, 0, 0},
        {28, "nv", 1, 90000, 1, 0, 0, 0, 0, 0},
        {31, "H261", 1, 90000, 1, 0, 0, 0, 0, 0},
        {32, "MPV", 1, 90000, 1, 0, 0, 0, 0, 0},
        {33, "MP2T", 2, 90000, 1, 0, 0, 0, 0, 0},
        {34, "H263", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "G726-16", 0, 8000, 1, 0, 20, 16000, 0, 2},
        {-1, "G726-24", 0, 8000, 1, 0, 20, 24000, 0, 3},
        {-1, "G726-32", 0, 8000, 1, 0, 20, 32000, 0, 4},
        {-1, "G726-40", 0, 8000, 1, 0, 20, 40000, 0, 5},
        {-1, "AAL2-G726-32", 0, 8000, 1, 0, 20, 32000, 0, 4},
        {-1, "G729D", 0, 8000, 1, 10000, 20, 6400, 8, 0},
        {-1, "G729E", 0, 8000, 1, 10000, 20, 11800, 15, 0},
        {-1, "GSM-EFR", 0, 8000, 1, 20000, 20, 12200, 31, 0},
        {-1, "iLBC", 0, 8000, 1, 30000, 30, 13330, 50, 0},
        {-1, "speex", 0, 8000, 1, 20000, 20, 0, 0, 0},
        {-1, "speex", 0, 16000, 1, 20000, 20, 0, 0, 0},
        {-1, "speex", 0, 32000, 1, 20000, 20, 0, 0, 0},
        {-1, "opus", 0, 48000, 2, 20000, 20, 0, 0, 0},
        {-1, "AMR", 0, 8000, 1, 20000, 20, 0, 0, 0},
        {-1, "AMR-WB", 0, 16000, 1, 20000, 20, 0, 0, 0},
        {-1, "G7221", 0, 16000, 1, 20000, 20, 24000, 60, 0},
        {-1, "L8", 0, 8000, 1, 0, 20, 64000, 0, 8},
        {-1, "L16", 0, 8000, 1, 0, 20, 128000, 0, 16},
        {-1, "L16", 0, 16000, 1, 0, 20, 256000, 0, 16},
        {-1, "telephone-event", 0, 8000, 1, 0, 50, 0, 4, 0},
        {-1, "CN", 0, 16000, 1, 0, 20, 0, 0, 0},
        {-1, "red", 0, 8000, 1, 0, 20, 0, 0, 0},
        {-1, "H263-1998", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "H263-2000", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "H264", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "H265", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "MP4V-ES", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "VP8", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "VP9", 1, 90000, 1, 0, 0, 0, 0, 0},
        {-1, "theora", 1, 90000, 1, 0, 0, 0, 0, 0},
    };
    return table;
}

std::optional<RtpPayloadFormat> findStaticPayloadFormat(int payloadType) {
    if (static_cast<unsigned>(payloadType) > 95u) return std::nullopt;
    for (const auto& row : staticPayloadFormats())
        if (row.payloadType == payloadType) return row;
    return std::nullopt;
}

std::optional<RtpPayloadFormat> findPayloadFormatByName(std::string_view name, int clockRate, int channels) {
    std::string_view wanted = trim(name);
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"G721", "G726-32"}, {"G723-24", "G726-24"}, {"G723-40", "G726-40"}, {"G729A", "G729"}};
    for (const auto& [alias, canonical] : kAliases)
        if (iequals(wanted, alias)) {
            wanted = canonical;
            break;
        }

    const RtpPayloadFormat* otherChannels = nullptr;
    for (const auto& row : staticPayloadFormats()) {
        if (!iequals(row.encodingName, wanted)) continue;
        if (clockRate != 0 && clockRate != row.clockRate) continue;
        if (channels == 0 || channels == row.channels) return row;
        if (!otherChannels) otherChannels = &row;
    }
    if (!otherChannels) return std::nullopt;
    RtpPayloadFormat result = *otherChannels;
    result.channels = channels;
    return result;
}

RtpPayloadFormat applyFmtpToPayloadFormat(RtpPayloadFormat format, std::string_view fmtp) {
    if (iequals(format.encodingName, "G723")) {
        const auto bitrate = findParam(parseParams(fmtp, ';'), "bitrate");
        if (bitrate == "5.3") {
            format.bitrate = 5300;
            format.frameBytes = 20;
        } else if (bitrate == "6.3") {
            format.bitrate = 6300;
            format.frameBytes = 24;
        }
    } else if (iequals(format.encodingName, "iLBC")) {
        // RFC 3952 section 5: mode=20 selects 20 ms frames of 38 bytes.
        const auto mode = findParam(parseParams(fmtp, ';'), "mode");
        if (mode == "20") {
            format.frameUs = 20000;
            format.ptimeMs = 20;
            format.bitrate = 15200;
            format.frameBytes = 38;
        } else if (mode == "30") {
            format.frameUs = 30000;
            format.ptimeMs = 30;
            format.bitrate = 13330;
            format.frameBytes = 50;
        }
    }
    return format;
}

int payloadBytesForDuration(const RtpPayloadFormat& format, int durationMs) {
    if (format.frameUs <= 0) {
        if (format.bitsPerSample == 0) return 0;
        const int64_t samples = static_cast<int64_t>(format.clockRate) * durationMs / 1000;
        return static_cast<int>(samples * format.channels * format.bitsPerSample / 8);
    }
    if (format.frameBytes == 0) return 0;
    return (durationMs * 1000 / format.frameUs) * format.frameBytes;
}

} // namespace qvsip
