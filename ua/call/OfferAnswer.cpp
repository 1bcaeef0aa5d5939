// SDP offer and answer of a call: the offers and answers we send, the choice
// of codec, telephone-event, SDES keys and ICE, and what the peer's offers and
// answers change in the call.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/SocketAddress.h"
#include "foundation/TextUtil.h"
#include "media/CodecRegistry.h"
#include "media/IceCandidate.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"
#include "sip/LogRedaction.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

constexpr int kFirstDynamicPayloadType = 96;
// A peer's a=ptime outside this range is ignored: it sizes our packets and
// the buffer that collects audio for one of them.
constexpr int kMinPtimeMs = 1;
constexpr int kMaxPtimeMs = 200;

void warn(const std::string& message) {
    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Warn)) log.write(LogLevel::Warn, "UA", message);
}

std::string callPrefix(const UserAgent::Impl::Call& call) { return "call " + std::to_string(call.id) + ": "; }

void addRtpMap(SdpMedia& media, int payloadType, const std::string& text) {
    media.formats.push_back(std::to_string(payloadType));
    media.attributes.push_back({"rtpmap", std::to_string(payloadType) + " " + text});
}

void addTelephoneEvent(SdpMedia& media, int payloadType) {
    addRtpMap(media, payloadType, "telephone-event/8000");
    media.attributes.push_back({"fmtp", std::to_string(payloadType) + " 0-16"});
}

// The last telephone-event rtpmap at 8000 Hz, -1 when none or when DTMF goes
// by SIP INFO.
int telephoneEventOf(const SdpMedia& media, DtmfMethod method) {
    int payloadType = -1;
    if (method == DtmfMethod::SipInfo) return payloadType;
    for (const auto& map : media.rtpMaps()) {
        if (iequals(map.encodingName, "telephone-event") && map.clockRate == 8000) payloadType = map.payloadType;
    }
    return payloadType;
}

bool suiteConfigured(const UserAgentConfig& config, SrtpSuite suite) {
    for (SrtpSuite s : config.srtpSuites) {
        if (s == suite) return true;
    }
    return false;
}

// The first a=crypto line of an offered stream that we can take: it parses,
// its suite is ours and we keep to its session parameters (RFC 4568 section
// 5.1.1: a line that fails is refused and the next one tried). None while
// SRTP is off.
std::optional<SdesCrypto> offeredCrypto(const UserAgentConfig& config, const SdpMedia& media) {
    if (config.srtpMode == 0) return std::nullopt;
    for (const auto& value : media.attributes("crypto")) {
        auto crypto = parseCryptoAttribute(value);
        if (crypto && suiteConfigured(config, crypto->keys.suite) && sessionParamsSupported(*crypto)) return crypto;
    }
    return std::nullopt;
}

bool secureProfile(const SdpMedia& media) { return media.proto.find("SAVP") != std::string::npos; }

// Whether the stream's security lets us take it: SRTP with a line we can
// take, or plain RTP where SRTP is not required.
bool securityUsable(const UserAgentConfig& config, const SdpMedia& media) {
    return offeredCrypto(config, media) || (!secureProfile(media) && config.srtpMode != 2);
}

// The peer receives on a stream its SDP marks sendrecv or recvonly at an
// address (RFC 3264 sections 6.1, 7 and 8.4).
bool peerReceivesOn(const SdpSession& sdp, const SdpMedia& media) {
    const SdpDirection direction = sdp.direction(media);
    return (direction == SdpDirection::SendRecv || direction == SdpDirection::RecvOnly) &&
           !holdAddress(sdp.connectionAddress(media));
}

bool sameKey(const std::optional<SrtpKeys>& held, const SrtpKeys& keys) {
    return held && held->suite == keys.suite && held->masterKey == keys.masterKey;
}

// Plain RTP from now on; a later offer makes new keys.
void dropSrtp(UserAgent::Impl::Call& call) {
    call.localKeys.reset();
    call.remoteKeys.reset();
    call.srtpSession.reset();
    call.localKeyCounters.reset();
    call.cryptoOffers.clear();
}

// A stream of the peer's SDP that we do not take, as RFC 3264 section 6
// answers it (and section 8 keeps it in later offers): same type, profile and
// formats, port 0, nothing else.
SdpMedia disabledCopy(const SdpMedia& media) {
    SdpMedia line;
    line.mediaType = media.mediaType;
    line.port = 0;
    line.proto = media.proto;
    line.formats = media.formats;
    if (line.formats.empty()) line.formats.push_back("0");
    return line;
}

// The peer changed its ICE credentials against the ones it gave before for
// the stream we took (a refused one may have its own): an ICE restart (RFC
// 8839 section 4.4.1.1.1).
bool iceRestartOffered(const UserAgent::Impl& core, const UserAgent::Impl::Call& call, const SdpSession& offer,
                       const SdpMedia& media) {
    if (!call.iceAgent || !call.remoteIce || !call.remoteSdp) return false;
    const auto taken = core.pickCodec(*call.remoteSdp);
    const SdpMedia* before = taken ? &call.remoteSdp->media[taken->mediaIndex] : firstAudioMedia(*call.remoteSdp);
    if (!before) return false;
    const auto oldUfrag = sdpAttribute(*call.remoteSdp, *before, "ice-ufrag");
    const auto oldPassword = sdpAttribute(*call.remoteSdp, *before, "ice-pwd");
    const auto ufrag = sdpAttribute(offer, media, "ice-ufrag");
    const auto password = sdpAttribute(offer, media, "ice-pwd");
    if (!oldUfrag || !oldPassword || !ufrag || !password) return false;
    return *oldUfrag != *ufrag || *oldPassword != *password;
}

// a=remote-candidates: component, address and port, repeated (RFC 8839
// section 5.2). Reading stops at the first triple that is not one.
std::vector<std::pair<int, SocketAddress>> remoteCandidatesOf(const SdpMedia& media) {
    std::vector<std::pair<int, SocketAddress>> out;
    const auto value = media.attribute("remote-candidates");
    if (!value) return out;
    std::vector<std::string_view> tokens;
    for (auto token : split(*value, ' ')) {
        if (!trim(token).empty()) tokens.push_back(trim(token));
    }
    // One triple per component; more name none we use.
    for (size_t i = 0; i + 2 < tokens.size() && out.size() < 2; i += 3) {
        const auto component = toInt64(tokens[i]);
        const auto port = toInt64(tokens[i + 2]);
        if (!component || *component < 1 || *component > 256 || !port || *port < 0 || *port > 65535) break;
        const auto address = SocketAddress::parse(std::string(tokens[i + 1]), static_cast<uint16_t>(*port));
        if (!address) break;
        out.emplace_back(static_cast<int>(*component), *address);
    }
    return out;
}

// An "rtcp" attribute's value (RFC 3605) naming the address in full.
std::string rtcpAttribute(const SocketAddress& address) {
    return std::to_string(address.port()) + " IN " + (address.isIpv6() ? "IP6 " : "IP4 ") + address.ipString();
}

// Whether the call's RTP sockets are IPv6 ones. They are of one family: an
// IPv6 socket is opened IPv6-only, so it cannot reach IPv4 either.
bool rtpIpv6(const UserAgentConfig& config, const UserAgent::Impl::Call& call) {
    const RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get();
    if (rtp && rtp->rtpSocket().isOpen()) return rtp->rtpSocket().isIpv6();
    const std::optional<SocketAddress> bind = SocketAddress::parse(config.bindAddress, 0);
    return bind && bind->isIpv6();
}

// Whether sockets of that family can reach a stream at that address: one of
// their family, a hold address, or a name (looked up in their family).
bool addressReachable(const std::string& host, bool ipv6) {
    const std::optional<SocketAddress> address = mediaAddress(host, 0);
    return !address || address->isIpv6() == ipv6 || holdAddress(host);
}

// Whether the stream's ICE lists an RTP candidate of that family.
bool iceCandidateOfFamily(const SdpSession& sdp, const SdpMedia& media, bool ipv6) {
    if (!sdpAttribute(sdp, media, "ice-ufrag") || !sdpAttribute(sdp, media, "ice-pwd")) return false;
    for (const auto& value : media.attributes("candidate")) {
        const std::optional<IceCandidate> candidate = parseIceCandidate(value);
        if (candidate && candidate->componentId == 1 && candidate->address.isIpv6() == ipv6) return true;
    }
    return false;
}

// Whether our RTP sockets can reach the stream the peer offers: at its
// address, or by ICE when it runs and the peer lists a candidate of their
// family.
bool offeredMediaReachable(const UserAgentConfig& config, const UserAgent::Impl::Call& call,
                           const SdpSession& offer, const SdpMedia& media) {
    const bool ipv6 = rtpIpv6(config, call);
    return addressReachable(offer.connectionAddress(media), ipv6) ||
           (config.iceEnabled && call.iceAgent && iceCandidateOfFamily(offer, media, ipv6));
}

std::optional<IceAgent::Description> localIce(const UserAgent::Impl::Call& call) {
    if (!call.iceAgent || !call.iceGatheringDone) return std::nullopt;
    return call.iceAgent->describe();
}

}  // namespace

SdpDirection holdDirection(bool localHold, bool remoteHold) {
    if (localHold) return remoteHold ? SdpDirection::Inactive : SdpDirection::SendOnly;
    return remoteHold ? SdpDirection::RecvOnly : SdpDirection::SendRecv;
}

SdpDirection holdDirection(const UserAgent::Impl::Call& call) { return holdDirection(call.localHold, call.remoteHold); }

SdpDirection mediaDirection(const UserAgent::Impl::Call& call) {
    return holdDirection(call.localHold, call.remoteHold || !call.peerReceives);
}

SdpDirection answerDirection(SdpDirection offered, bool localHold) {
    switch (offered) {
        case SdpDirection::SendOnly: return localHold ? SdpDirection::Inactive : SdpDirection::RecvOnly;
        case SdpDirection::RecvOnly: return SdpDirection::SendOnly;
        case SdpDirection::Inactive: return SdpDirection::Inactive;
        case SdpDirection::SendRecv: break;
    }
    return localHold ? SdpDirection::SendOnly : SdpDirection::SendRecv;
}

const SdpMedia* firstAudioMedia(const SdpSession& sdp) {
    for (const auto& media : sdp.media) {
        if (media.mediaType == "audio" && media.port != 0) return &media;
    }
    return nullptr;
}

std::optional<std::string> sdpAttribute(const SdpSession& sdp, const SdpMedia& media, std::string_view name) {
    if (auto value = media.attribute(name)) return value;
    for (const auto& attribute : sdp.attributes) {
        if (attribute.name == name) return attribute.value;
    }
    return std::nullopt;
}

std::optional<SocketAddress> mediaAddress(const std::string& host, uint16_t port) {
    const std::optional<SocketAddress> address = SocketAddress::parse(host, port);
    if (!address || !address->isIpv6()) return address;
    const std::vector<uint8_t> bytes = address->addressBytes();
    constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMappedPrefix, kMappedPrefix + sizeof kMappedPrefix, bytes.begin())) return address;
    return SocketAddress::parse(std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
                                    std::to_string(bytes[14]) + "." + std::to_string(bytes[15]),
                                port);
}

bool holdAddress(const std::string& host) {
    const std::optional<SocketAddress> address = mediaAddress(host, 0);
    return address && (address->ipString() == "0.0.0.0" || address->ipString() == "::");
}

std::string offerRefusalWarning(const UserAgent::Impl& core, const UserAgent::Impl::Call& call,
                                const SdpSession& offer) {
    // RFC 3261 section 20.43: the codes name what is missing, and a stream
    // of the other address family has a media type we take.
    const auto choice = core.pickCodec(offer);
    if (choice && !offeredMediaReachable(core.config, call, offer, offer.media[choice->mediaIndex])) {
        return "301 QVSIP \"Incompatible network address formats\"";
    }
    return "304 QVSIP \"Media type not available\"";
}

std::vector<AudioCodecInfo> UserAgent::Impl::localCodecs() const {
    std::vector<AudioCodecInfo> codecs;
    for (const auto& name : config.codecs) {
        if (auto info = CodecRegistry::instance().find(name)) codecs.push_back(std::move(*info));
    }
    return codecs;
}

std::optional<UserAgent::Impl::CodecChoice> UserAgent::Impl::pickCodec(const SdpSession& remote) const {
    const auto codecs = localCodecs();
    const std::optional<SocketAddress> bind = SocketAddress::parse(config.bindAddress, 0);
    const bool ipv6 = bind && bind->isIpv6();
    // Streams we can take come first: of an SRTP stream and a plain one for
    // the same audio ("best effort"), the one that works; of the same audio
    // at an address of each family, the one our sockets reach.
    for (const int pass : {0, 1, 2}) {
        for (size_t index = 0; index < remote.media.size(); ++index) {
            const SdpMedia& media = remote.media[index];
            if (media.mediaType != "audio" || media.port == 0) continue;
            if (pass < 2 && !securityUsable(config, media)) continue;
            if (pass == 0 && !addressReachable(remote.connectionAddress(media), ipv6) &&
                !(config.iceEnabled && iceCandidateOfFamily(remote, media, ipv6))) {
                continue;
            }
            for (const auto& map : media.rtpMaps()) {
                for (const auto& codec : codecs) {
                    if (!iequals(codec.name, map.encodingName) || codec.clockRate != map.clockRate) continue;
                    CodecChoice choice{codec.name, map.payloadType, config.ptimeMs, index};
                    if (auto ptime = media.ptime(); ptime && *ptime >= kMinPtimeMs && *ptime <= kMaxPtimeMs) {
                        choice.ptimeMs = *ptime;
                    }
                    return choice;
                }
            }
        }
    }
    return std::nullopt;
}

SdpSession UserAgent::Impl::newSessionDescription(Call& call, const std::optional<IceAgent::Description>& ice) {
    SdpSession sdp;
    sdp.version = 0;
    sdp.originUser = "qvsip";
    sdp.sessionId = call.sdpSessionId;
    sdp.sessionVersion = call.sdpVersion++;

    std::string address = localHost(call.remoteTarget.hop.address);
    if (address.size() >= 3 && address.front() == '[') address = address.substr(1, address.size() - 2);
    call.advertisedHost = address;
    // A middlebox or far end that knows nothing of ICE sends media to c=.
    if (ice && ice->rtp) {
        address = ice->rtp->address.ipString();
    } else if (!ice && call.mappedRtp) {
        address = call.mappedRtp->ipString();
    }
    const std::string type = address.find(':') != std::string::npos ? "IP6" : "IP4";
    // The origin names the session, not where it is: a later description
    // keeps it whatever address it carries (RFC 3264 section 8).
    if (call.localSdp && !call.localSdp->originAddr.empty()) {
        sdp.originAddrType = call.localSdp->originAddrType;
        sdp.originAddr = call.localSdp->originAddr;
    } else {
        sdp.originAddrType = type;
        sdp.originAddr = address;
    }
    sdp.connectionAddrType = type;
    sdp.connectionAddr = address;
    sdp.sessionName = "QVSIP";
    sdp.timing = "0 0";
    return sdp;
}

void UserAgent::Impl::addMediaAttributes(Call& call, SdpMedia& media, bool offer,
                                         const std::optional<IceAgent::Description>& ice) {
    media.proto = call.srtpProfile ? "RTP/SAVP" : "RTP/AVP";

    if (!offer) {
        if (!call.cryptoOffers.empty()) {
            media.attributes.push_back({"crypto", formatCryptoAttribute(call.cryptoOffers.front())});
        }
    } else if (config.srtpMode != 0) {
        if (call.cryptoOffers.empty()) {
            int32_t tag = 1;
            for (SrtpSuite suite : config.srtpSuites) {
                call.cryptoOffers.push_back(SdesCrypto{tag++, makeSrtpKeys(suite), std::string()});
            }
        }
        for (const auto& crypto : call.cryptoOffers) media.attributes.push_back({"crypto", formatCryptoAttribute(crypto)});
    }

    if (ice && (offer || call.remoteIce)) {
        media.attributes.push_back({"ice-ufrag", ice->ufrag});
        media.attributes.push_back({"ice-pwd", ice->password});
        for (const auto& candidate : ice->candidates) {
            media.attributes.push_back({"candidate", formatIceCandidate(candidate)});
        }
        if (ice->rtp) media.port = ice->rtp->address.port();
        if (ice->rtcp) media.attributes.push_back({"rtcp", rtcpAttribute(ice->rtcp->address)});
        // RFC 8839 section 4.4.1.2.2: the controlled side may not yet know
        // which pairs our checks made valid and selected.
        if (offer && ice->concluded && ice->controlling) {
            std::string value;
            for (const auto& remote : ice->remoteSelected) {
                if (!value.empty()) value += ' ';
                value += std::to_string(remote.componentId) + " " + remote.address.ipString() + " " +
                         std::to_string(remote.address.port());
            }
            media.attributes.push_back({"remote-candidates", value});
        }
    } else if (call.mappedRtp) {
        // RFC 3264 section 8.3.1: without ICE the far end sends to the
        // address of our description, so it names where the NAT maps us.
        media.port = call.mappedRtp->port();
        if (call.mappedRtcp) media.attributes.push_back({"rtcp", rtcpAttribute(*call.mappedRtcp)});
    }
}

SdpSession UserAgent::Impl::buildOffer(Call& call) {
    const auto ice = localIce(call);
    SdpSession sdp = newSessionDescription(call, ice);
    if (!call.remoteSdp) call.srtpProfile = config.srtpMode == 2;
    const bool negotiated = call.remoteSdp.has_value() && call.payloadType >= 0;

    SdpMedia media;
    media.mediaType = "audio";
    media.port = localRtpPort(call);

    auto codecs = localCodecs();
    if (negotiated) {
        for (size_t i = 0; i < codecs.size(); ++i) {
            if (!iequals(codecs[i].name, call.codec)) continue;
            AudioCodecInfo chosen = codecs[i];
            codecs.erase(codecs.begin() + static_cast<std::ptrdiff_t>(i));
            codecs.insert(codecs.begin(), std::move(chosen));
            break;
        }
    }
    int counter = kFirstDynamicPayloadType;
    for (const auto& codec : codecs) {
        int number = codec.payloadType;
        if (number > 95 || number < 0) number = counter++;
        if (negotiated && iequals(codec.name, call.codec)) number = call.payloadType;
        if (number == config.telephoneEventPayloadType) number = counter++;
        addRtpMap(media, number, codec.name + "/" + std::to_string(codec.clockRate));
        if (!codec.fmtp.empty()) media.attributes.push_back({"fmtp", std::to_string(number) + " " + codec.fmtp});
    }
    if (config.dtmfMethod != DtmfMethod::SipInfo && config.telephoneEventPayloadType >= 96 &&
        config.telephoneEventPayloadType <= 127) {
        addTelephoneEvent(media, call.telephoneEventPt >= 0 ? call.telephoneEventPt : config.telephoneEventPayloadType);
    }
    media.attributes.push_back({"ptime", std::to_string(config.ptimeMs)});
    addMediaAttributes(call, media, true, ice);
    media.setDirection(holdDirection(call));

    // A later offer keeps every stream of the session; the ones we do not
    // take stay disabled where they were (RFC 3264 section 8).
    const size_t audioIndex = call.remoteSdp ? pickCodec(*call.remoteSdp).value_or(CodecChoice{}).mediaIndex : 0;
    if (call.localSdp && call.localSdp->media.size() > 1 && audioIndex < call.localSdp->media.size()) {
        for (size_t i = 0; i < call.localSdp->media.size(); ++i) {
            sdp.media.push_back(i == audioIndex ? media : disabledCopy(call.localSdp->media[i]));
        }
    } else {
        sdp.media.push_back(std::move(media));
    }
    return sdp;
}

SdpSession UserAgent::Impl::buildAnswer(Call& call, SdpDirection direction) {
    // An answer to an offer without ICE carries none.
    const auto ice = call.remoteIce ? localIce(call) : std::nullopt;
    SdpSession sdp = newSessionDescription(call, ice);

    SdpMedia media;
    media.mediaType = "audio";
    media.port = localRtpPort(call);
    addRtpMap(media, call.payloadType, call.codec + "/8000");
    if (auto codec = CodecRegistry::instance().find(call.codec); codec && !codec->fmtp.empty()) {
        media.attributes.push_back({"fmtp", std::to_string(call.payloadType) + " " + codec->fmtp});
    }
    if (call.telephoneEventPt >= 0) addTelephoneEvent(media, call.telephoneEventPt);
    media.attributes.push_back({"ptime", std::to_string(call.ptimeMs)});
    addMediaAttributes(call, media, false, ice);
    media.setDirection(direction);

    // As many streams as the offer, in its order; only the audio we took is
    // active (RFC 3264 section 6).
    const SdpSession* offer = call.remoteSdp ? &*call.remoteSdp : nullptr;
    const auto choice = offer ? pickCodec(*offer) : std::nullopt;
    if (offer && choice && offer->media.size() > 1) {
        for (size_t i = 0; i < offer->media.size(); ++i) {
            sdp.media.push_back(i == choice->mediaIndex ? media : disabledCopy(offer->media[i]));
        }
    } else {
        sdp.media.push_back(std::move(media));
    }
    return sdp;
}

int UserAgent::Impl::acceptOffer(Call& call, const SdpSession& offer) {
    if (!firstAudioMedia(offer)) return 488;
    const auto choice = pickCodec(offer);
    if (!choice) return 488;
    // The stream whose codec we take is the one we answer.
    const SdpMedia& media = offer.media[choice->mediaIndex];

    const bool secure = secureProfile(media);
    std::optional<SdesCrypto> chosen = offeredCrypto(config, media);
    if (!chosen && (secure || config.srtpMode == 2)) return 488;
    // The answer must be of the offer's address family, and our media could
    // neither send to the peer nor be reached by it (RFC 6157 section 3.2).
    if (!offeredMediaReachable(config, call, offer, media)) {
        logUa(LogLevel::Info, callPrefix(call) + "offered media address " +
                                  escapeLogField(offer.connectionAddress(media)) +
                                  " is of another address family than ours, refused");
        return 488;
    }

    if (chosen) {
        if (!sameKey(call.remoteKeys, chosen->keys) || !call.localKeys) {
            call.remoteKeys = chosen->keys;
            if (!call.localKeys || call.localKeys->suite != chosen->keys.suite) {
                call.localKeys = makeSrtpKeys(chosen->keys.suite);
                call.localKeyCounters.reset();
            }
            call.srtpSession.reset();
        }
        call.cryptoOffers = {SdesCrypto{chosen->tag, *call.localKeys, std::string()}};
    } else {
        dropSrtp(call);
    }
    call.srtpProfile = secure;
    call.telephoneEventPt = telephoneEventOf(media, config.dtmfMethod);
    if (config.iceEnabled && iceRestartOffered(*this, call, offer, media)) {
        // Our answer carries new credentials; the candidates gathered on
        // these sockets still hold.
        call.iceAgent->restart();
        call.iceChecksStarted = false;
    }
    if (config.iceEnabled) applyRemoteIce(call, offer, media);
    // RFC 3264 section 8.4: an offer that stops our sending holds us.
    call.peerReceives = peerReceivesOn(offer, media);
    call.remoteHold = !call.peerReceives;
    call.offeredDirection = offer.direction(media);
    call.remoteSdp = offer;
    call.codec = choice->codec;
    call.payloadType = choice->payloadType;
    call.ptimeMs = choice->ptimeMs;
    call.receiveFormats.clear();
    call.receiveEventPts.clear();
    return 0;
}

bool UserAgent::Impl::applyAnswer(Call& call, const SdpSession& answer) {
    if (!firstAudioMedia(answer)) return false;
    const auto choice = pickCodec(answer);
    if (!choice) {
        warn(callPrefix(call) + "no common codec in answer");
        return false;
    }
    const SdpMedia& media = answer.media[choice->mediaIndex];

    if (!call.cryptoOffers.empty()) {
        std::optional<SdesCrypto> chosen;
        const SdesCrypto* ours = nullptr;
        for (const auto& value : media.attributes("crypto")) {
            auto crypto = parseCryptoAttribute(value);
            if (!crypto || !sessionParamsSupported(*crypto)) continue;
            for (const auto& offered : call.cryptoOffers) {
                if (offered.tag == crypto->tag && offered.keys.suite == crypto->keys.suite) ours = &offered;
            }
            if (ours) {
                chosen = std::move(crypto);
                break;
            }
        }
        if (chosen) {
            const SrtpKeys local = ours->keys;
            if (!call.localKeys || *call.localKeys != local) call.localKeyCounters.reset();
            call.localKeys = local;
            if (!sameKey(call.remoteKeys, chosen->keys)) call.srtpSession.reset();
            call.remoteKeys = chosen->keys;
            call.cryptoOffers = {SdesCrypto{chosen->tag, local, std::string()}};
        } else if (config.srtpMode != 2) {
            dropSrtp(call);
            call.srtpProfile = false;
        } else {
            warn(callPrefix(call) + "SRTP required but the answer has no usable crypto");
            return false;
        }
    }

    call.telephoneEventPt = telephoneEventOf(media, config.dtmfMethod);
    if (call.iceAgent) applyRemoteIce(call, answer, media);
    takeAnswerDirection(call, answer, media);
    takeReceiveFormats(call, media, choice->mediaIndex);
    call.remoteSdp = answer;
    call.codec = choice->codec;
    call.payloadType = choice->payloadType;
    call.ptimeMs = choice->ptimeMs;
    return true;
}

void UserAgent::Impl::takeAnswerDirection(Call& call, const SdpSession& answer, const SdpMedia& media) {
    // We send only where the answer lets us (RFC 3264 section 7). The far
    // end's hold is what its own offers declare: an answer that receives
    // ends it, an inactive one to our active offer starts it, and any other
    // keeps it as it stands.
    call.peerReceives = peerReceivesOn(answer, media);
    if (call.peerReceives) {
        call.remoteHold = false;
    } else if (answer.direction(media) == SdpDirection::Inactive && !call.localHold) {
        call.remoteHold = true;
    }
}

void UserAgent::Impl::confirmEarlyAnswer(Call& call, const SdpSession* repeated) {
    if (!call.remoteSdp) return;
    const auto taken = pickCodec(*call.remoteSdp);
    if (!taken) return;
    if (repeated) {
        // The same description again: nothing is renegotiated, but gateways
        // that play an announcement sendonly write the call's own direction
        // here without counting the version.
        if (taken->mediaIndex < repeated->media.size() &&
            repeated->media[taken->mediaIndex].mediaType == call.remoteSdp->media[taken->mediaIndex].mediaType) {
            takeAnswerDirection(call, *repeated, repeated->media[taken->mediaIndex]);
        }
        return;
    }
    // No SDP: the answered call keeps the early session, but a sendonly
    // early answer was the ringback or announcement of a gateway, which
    // expects the caller's voice once it answers; sending to a stream that
    // would discard it costs nothing, not sending leaves the caller unheard.
    const SdpMedia& media = call.remoteSdp->media[taken->mediaIndex];
    if (!call.remoteHold && call.remoteSdp->direction(media) == SdpDirection::SendOnly &&
        !holdAddress(call.remoteSdp->connectionAddress(media))) {
        call.peerReceives = true;
    }
}

void UserAgent::Impl::takeReceiveFormats(Call& call, const SdpMedia& answer, size_t mediaIndex) const {
    // RFC 3264 sections 5.1 and 6.1: the answerer may send any codec of our
    // offer that its answer lists, under the number our offer gave it.
    const SdpMedia* offer = nullptr;
    if (call.localSdp && mediaIndex < call.localSdp->media.size() &&
        call.localSdp->media[mediaIndex].mediaType == "audio") {
        offer = &call.localSdp->media[mediaIndex];
    }
    const auto codecs = localCodecs();
    const auto offered = offer ? offer->rtpMaps() : std::vector<SdpRtpMap>{};
    std::vector<ReceiveFormat> formats;
    for (const auto& map : answer.rtpMaps()) {
        const auto same = [&](const auto& other) {
            return iequals(other.name, map.encodingName) && other.clockRate == map.clockRate;
        };
        const auto codec = std::ranges::find_if(codecs, same);
        if (codec == codecs.end()) continue;
        std::optional<int32_t> ours;
        for (const auto& mine : offered) {
            if (iequals(mine.encodingName, map.encodingName) && mine.clockRate == map.clockRate) {
                ours = mine.payloadType;
                break;
            }
        }
        if (offer && !ours) continue;
        formats.push_back({ours.value_or(map.payloadType), codec->name});
        if (ours && *ours != map.payloadType) formats.push_back({map.payloadType, codec->name});
    }
    call.receiveFormats = std::move(formats);
    call.receiveEventPts.clear();
    const int ourEvents = offer ? telephoneEventOf(*offer, config.dtmfMethod) : -1;
    if (call.telephoneEventPt >= 0 && ourEvents >= 0 && ourEvents != call.telephoneEventPt) {
        call.receiveEventPts.push_back(ourEvents);
    }
}

void UserAgent::Impl::applyRemoteIce(Call& call, const SdpSession& remote, const SdpMedia& media) {
    const auto ufrag = sdpAttribute(remote, media, "ice-ufrag");
    const auto password = sdpAttribute(remote, media, "ice-pwd");
    RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get();

    if (!call.iceAgent) {
        call.remoteIce = false;
        return;
    }
    if (!ufrag || !password) {
        if (rtp) rtp->setSymmetricRtp(true);
        call.remoteIce = false;
        // Another fork may still answer with ICE; the agent waits for it.
        if (call.finalAnswerPending) return;
        // The agent still asks STUN where the NAT maps our sockets, which
        // our descriptions to this far end must name.
        if (!call.iceGatheringDone) {
            call.dropIceWhenGathered = true;
            return;
        }
        dropIce(call);
        return;
    }
    call.dropIceWhenGathered = false;

    bool lite = false;
    for (const auto& attribute : remote.attributes) {
        if (attribute.name == "ice-lite") lite = true;
    }
    call.iceAgent->setRemoteCredentials(*ufrag, *password);
    call.iceAgent->setRemoteIceLite(lite);
    std::vector<IceCandidate> candidates;
    for (const auto& value : media.attributes("candidate")) {
        if (auto candidate = parseIceCandidate(value)) candidates.push_back(std::move(*candidate));
    }
    for (const auto& candidate : candidates) call.iceAgent->addRemoteCandidate(candidate);
    call.remoteIce = true;
    if (rtp) rtp->setSymmetricRtp(false);
    if (call.iceGatheringDone && !call.iceChecksStarted) {
        call.iceAgent->startChecks();
        call.iceChecksStarted = true;
    }
    // The far end of each pair it names is the one candidate it lists for
    // that component.
    for (const auto& [named, local] : remoteCandidatesOf(media)) {
        const int component = named;
        const auto sameComponent = [component](const IceCandidate& c) { return c.componentId == component; };
        const auto remote = std::ranges::find_if(candidates, sameComponent);
        if (remote != candidates.end() && std::ranges::count_if(candidates, sameComponent) == 1) {
            call.iceAgent->adoptPeerSelection(component, local, remote->address);
        }
    }
}

void UserAgent::Impl::applyHoldDirection(Call& call) {
    if (call.media) call.media->setDirection(mediaDirection(call));
}

}  // namespace qvsip
