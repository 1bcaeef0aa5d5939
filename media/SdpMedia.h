#pragma once

#include "foundation/SipParam.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsip {

// One a= line: the text before and after its first ':'; a flag attribute has
// an empty value.
struct SdpAttribute {
    std::string name;
    std::string value;

    bool operator==(const SdpAttribute&) const = default;
};

// The a= lines of a section in order. Calling it with a name gives the values
// of every attribute with exactly that name, so both `media.attributes` (the
// list) and `media.attributes("candidate")` (the values) read naturally.
struct SdpAttributeList : std::vector<SdpAttribute> {
    using std::vector<SdpAttribute>::vector;
    std::vector<std::string> operator()(std::string_view name) const;
};

// The numbers are also what MediaSession::setDirection takes.
enum class SdpDirection : int32_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };

struct SdpRtpMap {
    int32_t payloadType = 0;
    std::string encodingName;
    int32_t clockRate = 8000;
    int32_t channels = 1;

    bool operator==(const SdpRtpMap&) const = default;
};

// One m= section of a session description (RFC 4566 section 5.14).
struct SdpMedia {
    std::string mediaType = "audio";
    uint16_t port = 0;
    std::string proto = "RTP/AVP";
    std::vector<std::string> formats;
    std::string connectionAddr;  // empty: the session's connection applies
    std::string connectionAddrType = "IP4";
    SdpAttributeList attributes;

    // Attribute names compare exactly.
    std::optional<std::string> attribute(std::string_view name) const;
    SdpDirection direction() const;
    void setDirection(SdpDirection direction);
    void setAttribute(const std::string& name, const std::string& value);
    void removeAttribute(std::string_view name);
    std::optional<SdpRtpMap> rtpMap(int payloadType) const;
    std::vector<SdpRtpMap> rtpMaps() const;
    std::optional<std::string> fmtp(int payloadType) const;
    std::vector<SipParam> fmtpParams(int payloadType) const;
    std::optional<int> ptime() const;

    bool operator==(const SdpMedia&) const = default;
};

const char* sdpDirectionName(SdpDirection direction);
// The first direction attribute of the list; nothing when it has none.
std::optional<SdpDirection> directionAttribute(const std::vector<SdpAttribute>& attributes);
// The rtpmap of a static payload type from the payload-type table.
std::optional<SdpRtpMap> staticRtpMap(int payloadType);
// One "a=name[:value]" line per attribute, CRLF ended.
void writeSdpAttributes(std::string& out, const std::vector<SdpAttribute>& attributes);

} // namespace qvsip
