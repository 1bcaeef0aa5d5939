#pragma once

#include "media/SdpMedia.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// A session description (RFC 4566) holding only the lines this system uses.
// The writer emits exactly what the model holds.
struct SdpSession {
    int32_t version = 0;
    std::string originUser = "-";
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 0;
    std::string originAddrType = "IP4";
    std::string originAddr;
    std::string sessionName = "-";
    std::string connectionAddrType = "IP4";
    std::string connectionAddr;
    std::string timing = "0 0";
    SdpAttributeList attributes;
    std::vector<SdpMedia> media;

    // Text with CRLF line ends, for an "application/sdp" body.
    std::string toString() const;
    // The media's c= address when it has one, else the session's.
    std::string connectionAddress(const SdpMedia& media) const;
    std::optional<SdpDirection> direction() const;
    // A stream's own direction attribute, else the session's, else sendrecv
    // (RFC 4566 section 6).
    SdpDirection direction(const SdpMedia& media) const;

    bool operator==(const SdpSession&) const = default;
};

// What a description may hold: far above any real peer's (a few streams, a
// few dozen formats, some dozens of attributes with ICE), low enough that a
// hostile one costs little. Payload numbers are 7 bits, so more formats than
// 128 repeat one.
constexpr size_t kMaxSdpMedia = 16;
constexpr size_t kMaxSdpFormats = 128;
constexpr size_t kMaxSdpAttributes = 512;

// Nothing on failure, with the reason in error when given; never logs. A
// description past the bounds above fails as soon as it passes one.
std::optional<SdpSession> parseSdp(std::string_view text, std::string* error);
// Whether parseSdp's error is one of those bounds: the description is well
// formed, only more than we take.
bool pastSdpBounds(std::string_view error);

} // namespace qvsip
