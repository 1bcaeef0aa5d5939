#include "media/SdpMedia.h"

#include "media/PayloadTypes.h"
#include "foundation/TextUtil.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qvsip {

namespace {

constexpr std::string_view kDirectionNames[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

bool isDirectionName(std::string_view name) {
    return std::find(std::begin(kDirectionNames), std::end(kDirectionNames), name) != std::end(kDirectionNames);
}

// The payload number an a=rtpmap value opens with; none when it has no
// encoding after it.
std::optional<int64_t> rtpMapNumber(std::string_view value) {
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return toInt64(value.substr(0, blank));
}

// A number past int32 counts as none: cut down, it would read as another.
std::optional<int32_t> toInt32(std::string_view text) {
    const auto number = toInt64(text);
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*number);
}

SdpRtpMap readRtpMap(int payloadType, std::string_view value) {
    const auto pieces = split(trim(value.substr(value.find(' ') + 1)), '/');
    SdpRtpMap map;
    map.payloadType = payloadType;
    map.encodingName = std::string(pieces[0]);
    map.clockRate = (pieces.size() > 1 ? toInt32(pieces[1]) : std::nullopt).value_or(8000);
    map.channels = (pieces.size() > 2 ? toInt32(pieces[2]) : std::nullopt).value_or(1);
    return map;
}

} // namespace

std::vector<std::string> SdpAttributeList::operator()(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& a : *this)
        if (a.name == name) values.push_back(a.value);
    return values;
}

std::optional<std::string> SdpMedia::attribute(std::string_view name) const {
    for (const auto& a : attributes)
        if (a.name == name) return a.value;
    return std::nullopt;
}

SdpDirection SdpMedia::direction() const { return directionAttribute(attributes).value_or(SdpDirection::SendRecv); }

void SdpMedia::setDirection(SdpDirection direction) {
    std::erase_if(attributes, [](const SdpAttribute& a) { return isDirectionName(a.name); });
    attributes.push_back({sdpDirectionName(direction), ""});
}

void SdpMedia::setAttribute(const std::string& name, const std::string& value) {
    for (auto& a : attributes)
        if (a.name == name) {
            a.value = value;
            return;
        }
    attributes.push_back({name, value});
}

void SdpMedia::removeAttribute(std::string_view name) {
    std::erase_if(attributes, [&](const SdpAttribute& a) { return a.name == name; });
}

std::optional<SdpRtpMap> SdpMedia::rtpMap(int payloadType) const {
    for (const auto& a : attributes) {
        if (a.name != "rtpmap") continue;
        const auto number = rtpMapNumber(a.value);
        if (number && *number == payloadType) return readRtpMap(payloadType, a.value);
    }
    return staticRtpMap(payloadType);
}

std::vector<SdpRtpMap> SdpMedia::rtpMaps() const {
    // The attributes are indexed once: a peer's offer costs formats plus
    // attributes, not their product. The first rtpmap of a number holds.
    // RTP's 7-bit numbers index an array; any other number a sorted list.
    constexpr int kPayloadNumbers = 128;
    std::array<const std::string*, kPayloadNumbers> byPayloadType{};
    std::vector<std::pair<int64_t, const std::string*>> others;
    for (const auto& a : attributes) {
        if (a.name != "rtpmap") continue;
        const auto number = rtpMapNumber(a.value);
        if (!number) continue;
        if (*number >= 0 && *number < kPayloadNumbers) {
            if (!byPayloadType[*number]) byPayloadType[*number] = &a.value;
        } else {
            others.emplace_back(*number, &a.value);
        }
    }
    // Stable: of one number, the first attribute stays first.
    std::stable_sort(others.begin(), others.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<SdpRtpMap> maps;
    for (const auto& format : formats) {
        const auto number = toInt32(format);
        if (!number) continue;
        const std::string* value = nullptr;
        if (*number >= 0 && *number < kPayloadNumbers) {
            value = byPayloadType[*number];
        } else {
            const auto found = std::lower_bound(others.begin(), others.end(), int64_t{*number},
                                                [](const auto& entry, int64_t n) { return entry.first < n; });
            if (found != others.end() && found->first == *number) value = found->second;
        }
        if (value) {
            maps.push_back(readRtpMap(*number, *value));
        } else if (auto map = staticRtpMap(*number)) {
            maps.push_back(std::move(*map));
        }
    }
    return maps;
}

std::optional<std::string> SdpMedia::fmtp(int payloadType) const {
    const std::string prefix = std::to_string(payloadType) + " ";
    for (const auto& a : attributes)
        if (a.name == "fmtp" && a.value.compare(0, prefix.size(), prefix) == 0)
            return std::string(trim(std::string_view(a.value).substr(prefix.size())));
    return std::nullopt;
}

std::vector<SipParam> SdpMedia::fmtpParams(int payloadType) const {
    const auto text = fmtp(payloadType);
    if (!text) return {};
    return parseParams(*text, ';');
}

std::optional<int> SdpMedia::ptime() const {
    const auto value = attribute("ptime");
    if (!value) return std::nullopt;
    return toInt32(*value);
}

const char* sdpDirectionName(SdpDirection direction) {
    switch (direction) {
    case SdpDirection::SendOnly: return "sendonly";
    case SdpDirection::RecvOnly: return "recvonly";
    case SdpDirection::Inactive: return "inactive";
    default: return "sendrecv";
    }
}

std::optional<SdpDirection> directionAttribute(const std::vector<SdpAttribute>& attributes) {
    for (const auto& a : attributes)
        for (int i = 0; i < 4; ++i)
            if (kDirectionNames[i] == a.name) return static_cast<SdpDirection>(i);
    return std::nullopt;
}

std::optional<SdpRtpMap> staticRtpMap(int payloadType) {
    const auto row = findStaticPayloadFormat(payloadType);
    if (!row) return std::nullopt;
    return SdpRtpMap{payloadType, row->encodingName, row->clockRate, row->channels};
}

void writeSdpAttributes(std::string& out, const std::vector<SdpAttribute>& attributes) {
    for (const auto& a : attributes) {
        out += "a=";
        out += a.name;
        if (!a.value.empty()) {
            out += ':';
            out += a.value;
        }
        out += "\r\n";
    }
}

} // namespace qvsip
