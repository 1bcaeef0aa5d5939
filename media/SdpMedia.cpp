#include "media/SdpMedia.h"

#include "media/PayloadTypes.h"
#include "foundation/TextUtil.h"

#include <algorithm>

namespace qvsip {

namespace {

constexpr std::string_view kDirectionNames[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

bool isDirectionName(std::string_view name) {
    return std::find(std::begin(kDirectionNames), std::end(kDirectionNames), name) != std::end(kDirectionNames);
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
        const size_t blank = a.value.find(' ');
        if (blank == std::string::npos) continue;
        const auto number = toInt64(std::string_view(a.value).substr(0, blank));
        if (!number || *number != payloadType) continue;
        const auto pieces = split(trim(std::string_view(a.value).substr(blank + 1)), '/');
        SdpRtpMap map;
        map.payloadType = payloadType;
        map.encodingName = std::string(pieces[0]);
        std::optional<int64_t> clock = pieces.size() > 1 ? toInt64(pieces[1]) : std::nullopt;
        std::optional<int64_t> channels = pieces.size() > 2 ? toInt64(pieces[2]) : std::nullopt;
        map.clockRate = clock ? static_cast<int32_t>(*clock) : 8000;
        map.channels = channels ? static_cast<int32_t>(*channels) : 1;
        return map;
    }
    return staticRtpMap(payloadType);
}

std::vector<SdpRtpMap> SdpMedia::rtpMaps() const {
    std::vector<SdpRtpMap> maps;
    for (const auto& format : formats) {
        const auto number = toInt64(format);
        if (!number || *number < INT32_MIN || *number > INT32_MAX) continue;
        if (auto map = rtpMap(static_cast<int>(*number))) maps.push_back(std::move(*map));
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
    const auto number = toInt64(*value);
    if (!number) return std::nullopt;
    return static_cast<int>(*number);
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
