#include "media/IceCandidate.h"

#include <algorithm>
#include <vector>

#include "foundation/Crc32.h"
#include "foundation/TextUtil.h"

namespace qvsip {

namespace {

uint32_t typePreference(IceCandidateType type) {
    switch (type) {
        case IceCandidateType::Host: return 126;
        case IceCandidateType::ServerReflexive: return 100;
        case IceCandidateType::PeerReflexive: return 110;
        case IceCandidateType::Relay: return 0;
    }
    return 0;
}

std::optional<IceCandidateType> typeFromText(std::string_view text) {
    if (text == "host") return IceCandidateType::Host;
    if (text == "srflx") return IceCandidateType::ServerReflexive;
    if (text == "prflx") return IceCandidateType::PeerReflexive;
    if (text == "relay") return IceCandidateType::Relay;
    return std::nullopt;
}

// RFC 8445 section 5.1.1.3: 1 to 32 ice-chars (letters, digits, '+', '/').
// Anything else could print as text that reads back differently ("a=" is
// taken for the attribute prefix) or not at all.
bool isFoundation(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

}  // namespace

const char* toString(IceCandidateType type) {
    switch (type) {
        case IceCandidateType::ServerReflexive: return "srflx";
        case IceCandidateType::PeerReflexive: return "prflx";
        case IceCandidateType::Relay: return "relay";
        default: return "host";
    }
}

uint32_t candidatePriority(IceCandidateType type, uint16_t localPreference, int componentId) {
    return (typePreference(type) << 24) | (uint32_t(localPreference) << 8) |
           static_cast<uint32_t>(256 - componentId);
}

uint64_t icePairPriority(bool controlling, const IceCandidate& local, const IceCandidate& remote) {
    const uint64_t g = controlling ? local.priority : remote.priority;
    const uint64_t d = controlling ? remote.priority : local.priority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::string iceFoundation(std::string_view typeText, const std::string& baseAddress, const std::string& serverText) {
    std::string text;
    text.reserve(typeText.size() + baseAddress.size() + serverText.size() + 2);
    text.append(typeText).append("|").append(baseAddress).append("|").append(serverText);
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    return std::to_string(crc % 100000000u);
}

std::optional<IceCandidate> parseIceCandidate(std::string_view value) {
    std::string_view rest = trim(value);
    if (istartsWith(rest, "a=")) rest.remove_prefix(2);
    if (istartsWith(rest, "candidate:")) rest.remove_prefix(10);

    std::vector<std::string_view> pieces;
    for (auto piece : split(rest, ' ')) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() < 8 || pieces[6] != "typ") return std::nullopt;

    if (!isFoundation(pieces[0])) return std::nullopt;
    IceCandidate candidate;
    candidate.foundation = std::string(pieces[0]);

    const auto component = toInt64(pieces[1]);
    if (!component || *component < 1 || *component > 256) return std::nullopt;
    candidate.componentId = static_cast<int32_t>(*component);

    if (!iequals(pieces[2], "UDP")) return std::nullopt;
    candidate.transport = "UDP";

    const auto priority = toUInt32(pieces[3]);
    if (!priority) return std::nullopt;
    candidate.priority = *priority;

    const auto port = toInt64(pieces[5]);
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    auto address = SocketAddress::parse(std::string(pieces[4]), static_cast<uint16_t>(*port));
    if (!address) return std::nullopt;
    candidate.address = *address;

    const auto type = typeFromText(pieces[7]);
    if (!type) return std::nullopt;
    candidate.type = *type;

    std::string_view relatedText;
    int64_t relatedPort = -1;
    for (size_t i = 8; i + 1 < pieces.size(); i += 2) {
        if (pieces[i] == "raddr") {
            relatedText = pieces[i + 1];
        } else if (pieces[i] == "rport") {
            relatedPort = toInt64(pieces[i + 1]).value_or(-1);
        }
    }
    if (!relatedText.empty() && static_cast<int32_t>(relatedPort) >= 0) {
        candidate.relatedAddress =
            SocketAddress::parse(std::string(relatedText), static_cast<uint16_t>(relatedPort & 0xFFFF));
    }
    return candidate;
}

std::string formatIceCandidate(const IceCandidate& candidate) {
    std::string out;
    out.reserve(96);
    out.append(candidate.foundation)
        .append(" ")
        .append(std::to_string(candidate.componentId))
        .append(" ")
        .append(candidate.transport)
        .append(" ")
        .append(std::to_string(candidate.priority))
        .append(" ")
        .append(candidate.address.ipString())
        .append(" ")
        .append(std::to_string(candidate.address.port()))
        .append(" typ ")
        .append(toString(candidate.type));
    if (candidate.relatedAddress) {
        out.append(" raddr ")
            .append(candidate.relatedAddress->ipString())
            .append(" rport ")
            .append(std::to_string(candidate.relatedAddress->port()));
    }
    return out;
}

}  // namespace qvsip
