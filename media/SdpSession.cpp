#include "media/SdpSession.h"

#include "foundation/TextUtil.h"

#include <algorithm>

namespace qvsip {

namespace {

std::optional<SdpSession> fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
}

std::string_view beforeSlash(std::string_view s) { return s.substr(0, s.find('/')); }

constexpr std::string_view kTooManyMedia = "too many media streams";
constexpr std::string_view kTooManyFormats = "too many formats";
constexpr std::string_view kTooManyAttributes = "too many attributes";

} // namespace

bool pastSdpBounds(std::string_view error) {
    return error == kTooManyMedia || error == kTooManyFormats || error == kTooManyAttributes;
}

std::optional<SdpSession> parseSdp(std::string_view text, std::string* error) {
    SdpSession session;
    SdpMedia* current = nullptr;
    bool sawVersion = false;
    size_t attributeCount = 0;

    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return fail(error, "malformed line: " + std::string(line));
        const std::string_view value = line.substr(2);
        switch (line[0]) {
        case 'v': {
            const auto v = toInt64(value);
            session.version = v ? static_cast<int32_t>(*v) : 0;
            sawVersion = true;
            break;
        }
        case 'o': {
            const auto pieces = split(value, ' ');
            if (pieces.size() < 6) return fail(error, "bad o= line");
            session.originUser = std::string(pieces[0]);
            const auto id = toInt64(pieces[1]);
            const auto version = toInt64(pieces[2]);
            // A negative number would wrap to a huge unsigned one; it counts as no number.
            session.sessionId = id && *id >= 0 ? static_cast<uint64_t>(*id) : 0;
            session.sessionVersion = version && *version >= 0 ? static_cast<uint64_t>(*version) : 0;
            session.originAddrType = std::string(pieces[4]);
            session.originAddr = std::string(pieces[5]);
            break;
        }
        case 's': session.sessionName = std::string(value); break;
        case 't': session.timing = std::string(value); break;
        case 'c': {
            const auto pieces = split(value, ' ');
            if (pieces.size() < 3) return fail(error, "bad c= line");
            // RFC 4566 section 5.7: a TTL or address count may follow the address.
            std::string address(beforeSlash(pieces[2]));
            if (current) {
                current->connectionAddrType = std::string(pieces[1]);
                current->connectionAddr = std::move(address);
            } else {
                session.connectionAddrType = std::string(pieces[1]);
                session.connectionAddr = std::move(address);
            }
            break;
        }
        case 'm': {
            const auto pieces = split(value, ' ');
            if (pieces.size() < 3) return fail(error, "bad m= line");
            if (session.media.size() == kMaxSdpMedia) return fail(error, std::string(kTooManyMedia));
            SdpMedia media;
            media.mediaType = std::string(pieces[0]);
            const auto port = toInt64(beforeSlash(pieces[1]));
            if (!port || *port < 0 || *port > 65535) return fail(error, "bad media port");
            media.port = static_cast<uint16_t>(*port);
            media.proto = std::string(pieces[2]);
            const auto listed = std::count_if(pieces.begin() + 3, pieces.end(), [](auto p) { return !p.empty(); });
            if (static_cast<size_t>(listed) > kMaxSdpFormats) return fail(error, std::string(kTooManyFormats));
            for (size_t i = 3; i < pieces.size(); ++i)
                if (!pieces[i].empty()) media.formats.emplace_back(pieces[i]);
            session.media.push_back(std::move(media));
            current = &session.media.back();
            break;
        }
        case 'a': {
            if (++attributeCount > kMaxSdpAttributes) return fail(error, std::string(kTooManyAttributes));
            const size_t colon = value.find(':');
            SdpAttribute attribute;
            attribute.name = std::string(value.substr(0, colon));
            if (colon != std::string_view::npos) attribute.value = std::string(value.substr(colon + 1));
            (current ? current->attributes : session.attributes).push_back(std::move(attribute));
            break;
        }
        default: break; // b=, i=, k=, z=, r=, ... and unknown types are not kept
        }
    }
    if (!sawVersion) return fail(error, "missing v= line");
    return session;
}

std::string SdpSession::toString() const {
    std::string out;
    out.reserve(256);
    out += "v=" + std::to_string(version) + "\r\n";
    out += "o=" + originUser + " " + std::to_string(sessionId) + " " + std::to_string(sessionVersion) + " IN " +
           originAddrType + " " + originAddr + "\r\n";
    out += "s=" + (sessionName.empty() ? std::string("-") : sessionName) + "\r\n";
    if (!connectionAddr.empty()) out += "c=IN " + connectionAddrType + " " + connectionAddr + "\r\n";
    out += "t=" + timing + "\r\n";
    writeSdpAttributes(out, attributes);
    for (const auto& m : media) {
        out += "m=" + m.mediaType + " " + std::to_string(m.port) + " " + m.proto;
        for (const auto& f : m.formats) out += " " + f;
        out += "\r\n";
        if (!m.connectionAddr.empty()) out += "c=IN " + m.connectionAddrType + " " + m.connectionAddr + "\r\n";
        writeSdpAttributes(out, m.attributes);
    }
    return out;
}

std::string SdpSession::connectionAddress(const SdpMedia& m) const {
    return m.connectionAddr.empty() ? connectionAddr : m.connectionAddr;
}

std::optional<SdpDirection> SdpSession::direction() const { return directionAttribute(attributes); }

SdpDirection SdpSession::direction(const SdpMedia& m) const {
    return directionAttribute(m.attributes).value_or(direction().value_or(SdpDirection::SendRecv));
}

} // namespace qvsip
