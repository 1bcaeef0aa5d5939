// The media of a call: its RTP session on a port pair of the core's pool, ICE
// over that session's sockets, the media session started from the negotiated
// SDP, and the end of it all.
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/TextUtil.h"
#include "media/IceCandidate.h"
#include "sip/LogRedaction.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

// A host name as DNS has it (RFC 1123 section 2.1): dot-separated labels of
// letters, digits and inner hyphens, at most 63 bytes each and 253 in all,
// whose last label is not all digits, so a bad dotted quad such as
// "999.999.999.999" is no name to look up.
bool isHostName(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    bool lastAllDigits = false;
    for (std::string_view label : split(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        lastAllDigits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-') return false;
            lastAllDigits = lastAllDigits && digit;
        }
    }
    return !lastAllDigits;
}

struct MediaDestination {
    std::optional<SocketAddress> rtp;
    std::optional<SocketAddress> rtcp;
};

// The RTCP destination that an "rtcp" attribute (RFC 3605) names next to an
// RTP destination: its port on the RTP address, or on the address it gives.
std::optional<SocketAddress> rtcpDestination(const SdpMedia& media, const SocketAddress& rtp) {
    const auto value = media.attribute("rtcp");
    if (!value) return std::nullopt;
    std::vector<std::string_view> tokens;
    for (auto token : split(*value, ' ')) {
        token = trim(token);
        if (!token.empty()) tokens.push_back(token);
    }
    if (tokens.empty()) return std::nullopt;
    const auto port = toInt64(tokens[0]);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    if (tokens.size() >= 4) {
        if (auto address = mediaAddress(std::string(tokens[3]), static_cast<uint16_t>(*port))) return address;
    }
    SocketAddress address = rtp;
    address.setPort(static_cast<uint16_t>(*port));
    return address;
}

bool inbandDetection(int mode, int telephoneEventPt) { return mode == 2 || (mode == 1 && telephoneEventPt < 0); }

}  // namespace

uint16_t UserAgent::Impl::localRtpPort(const Call& call) const {
    if (call.media) return call.media->rtpSession().localPort();
    return call.rtpSession ? call.rtpSession->localPort() : 0;
}

bool UserAgent::Impl::openRtpSession(Call& call) {
    if (call.rtpSession || call.media) return true;
    RtpSessionConfig rtpConfig;
    rtpConfig.ssrc = 0;
    rtpConfig.rtcpEnabled = true;
    rtpConfig.rtcpIntervalMs = 5000;
    rtpConfig.symmetricRtp = true;
    rtpConfig.trafficClass = 184;
    rtpConfig.clockRate = 8000;
    rtpConfig.ioMode = config.rtpIoMode == RtpIoMode::None ? RtpIoMode::Shared : config.rtpIoMode;
    rtpConfig.ioService = nullptr;
    auto session = std::make_unique<RtpSession>(std::move(rtpConfig));
    if (!session->open(rtpPorts, config.bindAddress)) return false;

    if (call.rtpRef) {
        std::lock_guard lock(call.rtpRef->mutex);
        call.rtpRef->session = nullptr;
    }
    call.rtpRef = std::make_shared<RtpRef>();
    call.rtpRef->session = session.get();
    if (config.iceEnabled) session->start();
    call.rtpSession = std::move(session);
    return true;
}

void UserAgent::Impl::setupIce(Call& call, bool controlling, std::function<void()> onGathered) {
    // A running call gathers again on the sockets its media session took.
    RtpSession* running = call.media ? &call.media->rtpSession() : call.rtpSession.get();
    if (!running || !call.rtpRef) return;
    RtpSession& rtp = *running;
    const int components = rtp.rtcpSocket().isOpen() ? 2 : 1;

    auto send = [ref = call.rtpRef](int component, const uint8_t* data, size_t size, const SocketAddress& to) {
        std::lock_guard lock(ref->mutex);
        return ref->session != nullptr && ref->session->sendRaw(component, data, size, to);
    };
    auto agent = std::make_shared<IceAgent>(config.ice, components, controlling, std::move(send), stunNames);

    // These run on RTP workers and TaskPool threads: they only copy and post.
    // The posted tasks run on the core's own loop, so they may hold the core
    // by pointer; they belong to this run and this call only.
    const std::weak_ptr<Impl> weak = weak_from_this();
    const int32_t id = call.id;
    const uint64_t thisRun = run;
    agent->setOnSelected([weak, id, thisRun](int component, const SocketAddress&, const SocketAddress& remote) {
        if (auto self = weak.lock()) {
            Impl* core = self.get();
            core->loop.post([core, id, thisRun, component, remote] {
                if (core->currentRun(thisRun)) core->onIceSelected(id, component, remote);
            });
        }
    });
    agent->setOnStateChange([weak, id, thisRun](IceState state) {
        if (auto self = weak.lock()) {
            Impl* core = self.get();
            core->loop.post([core, id, thisRun, state] {
                if (core->currentRun(thisRun)) core->onIceState(id, state);
            });
        }
    });
    agent->setOnGatheringDone([weak, id, thisRun, onGathered = std::move(onGathered)] {
        if (auto self = weak.lock()) {
            Impl* core = self.get();
            core->loop.post([core, id, thisRun, onGathered] {
                if (!core->currentRun(thisRun)) return;
                Call* call = core->findCall(id);
                if (!call) return;
                call->iceGatheringDone = true;
                core->keepMappedAddresses(*call);
                if (call->dropIceWhenGathered && !call->remoteIce) core->dropIce(*call);
                if (onGathered) onGathered();
            });
        }
    });

    rtp.setIceHandlers(
        [agent](int component, const uint8_t* data, size_t size, const SocketAddress& from) {
            return agent->handlePacket(component, data, size, from);
        },
        [agent](RtpSession::Clock::time_point now) { agent->tick(now); });

    std::vector<SocketAddress> bases{rtp.rtpSocket().localAddress()};
    if (components == 2) bases.push_back(rtp.rtcpSocket().localAddress());
    call.iceAgent = agent;
    runAsync([agent, bases] { agent->gather(bases); }, [] {});
}

void UserAgent::Impl::onIceSelected(int callId, int component, const SocketAddress& remote) {
    Call* call = findCall(callId);
    // A pair the agent no longer holds (of a fork the call left, or since
    // replaced) is stale.
    if (!call || !call->iceAgent || call->iceAgent->selectedRemoteAddress(component) != remote) return;
    if (component == 1) {
        call->iceRtpRemote = remote;
    } else if (component == 2) {
        call->iceRtcpRemote = remote;
    } else {
        return;
    }
    if (!call->iceRtpRemote) return;
    if (call->media) {
        call->media->setRemoteAddress(*call->iceRtpRemote, call->iceRtcpRemote);
    } else if (call->rtpSession) {
        call->rtpSession->setRemoteAddress(*call->iceRtpRemote, call->iceRtcpRemote);
    }
}

void UserAgent::Impl::onIceState(int callId, IceState state) {
    Call* call = findCall(callId);
    if (!call || state == call->iceState) return;
    call->iceState = state;
    if (call->remoteIce) notifyCallUpdated(*call);
}

void UserAgent::Impl::startMedia(Call& call) {
    if (!call.remoteSdp || call.payloadType < 0) return;
    const SdpMedia* media = firstAudioMedia(*call.remoteSdp);
    if (auto choice = pickCodec(*call.remoteSdp)) media = &call.remoteSdp->media[choice->mediaIndex];
    if (!media) return;

    MediaDestination destination;
    if (call.remoteIce && call.iceRtpRemote) {
        destination.rtp = call.iceRtpRemote;
        destination.rtcp = call.iceRtcpRemote;
    } else {
        const std::string host = call.remoteSdp->connectionAddress(*media);
        if (!host.empty() && !holdAddress(host)) {
            if (auto numeric = mediaAddress(host, media->port)) {
                destination.rtp = numeric;
                destination.rtcp = rtcpDestination(*media, *numeric);
            } else if (isHostName(host)) {
                resolveMediaAddress(call, host, media->port);
            } else {
                logUa(LogLevel::Warn, "call " + std::to_string(call.id) + ": invalid media address " +
                                          escapeLogField(host));
            }
        }
    }

    RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get();
    if (call.localKeys && call.remoteKeys && !call.srtpSession) {
        auto srtp = std::make_shared<SrtpSession>();
        if (srtp->start(*call.localKeys, *call.remoteKeys)) {
            call.srtpSession = srtp;
            call.localKeyCounters = srtp;
            logUa(LogLevel::Info,
                  "call " + std::to_string(call.id) + ": SRTP " + srtpSuiteName(call.localKeys->suite));
        }
    }
    if (rtp) rtp->setSrtp(call.srtpSession);

    const bool inband = inbandDetection(config.inbandDtmfDetection, call.telephoneEventPt);
    if (call.media) {
        if (destination.rtp) call.media->setRemoteAddress(*destination.rtp, destination.rtcp);
        // A later offer and answer may have chosen another codec or payload
        // type; the running session takes them, or keeps what it had.
        if (!call.media->setCodec(call.codec, call.payloadType, call.ptimeMs, call.telephoneEventPt)) {
            logUa(LogLevel::Warn, "call " + std::to_string(call.id) + ": cannot switch media to " + call.codec);
        }
        call.media->setReceiveFormats(call.receiveFormats, call.receiveEventPts);
        call.media->setInbandDtmfDetection(inband);
        // An answer may come without a hold change (a 2xx after early media).
        call.media->setDirection(mediaDirection(call));
        return;
    }
    if (!call.rtpSession) return;
    if (destination.rtp) call.rtpSession->setRemoteAddress(*destination.rtp, destination.rtcp);

    MediaSessionConfig mediaConfig;
    mediaConfig.codecName = call.codec;
    mediaConfig.payloadType = call.payloadType;
    mediaConfig.ptimeMs = call.ptimeMs;
    mediaConfig.jitterMinPackets = 3;
    mediaConfig.jitterMaxPackets = 50;
    mediaConfig.telephoneEventPayloadType = call.telephoneEventPt;
    mediaConfig.telephoneEventVolume = 10;
    mediaConfig.inbandDtmfDetection = inband;
    mediaConfig.toneLevelDb = -10.0;
    mediaConfig.receiveFormats = call.receiveFormats;
    mediaConfig.receiveTelephoneEventPayloadTypes = call.receiveEventPts;
    auto session = std::make_shared<MediaSession>(std::move(mediaConfig), std::move(call.rtpSession));

    const std::weak_ptr<Impl> weak = weak_from_this();
    const int32_t id = call.id;
    const uint64_t thisRun = run;
    session->setDtmfHandler([weak, id, thisRun](char digit, int durationMs) {
        if (auto self = weak.lock()) {
            Impl* core = self.get();
            core->loop.post([core, id, thisRun, digit, durationMs] {
                if (core->currentRun(thisRun)) core->reportDtmf(id, digit, durationMs);
            });
        }
    });

    if (!session->start()) {
        logUa(LogLevel::Error, "call " + std::to_string(call.id) + ": failed to start media");
        // The RTP session goes with the media session: nothing may reach it
        // through the ICE send function any more.
        if (call.rtpRef) {
            std::lock_guard lock(call.rtpRef->mutex);
            call.rtpRef->session = nullptr;
        }
        return;
    }
    call.media = std::move(session);
    call.media->setDirection(mediaDirection(call));
    if (const auto current = listener) current->onCallMedia(makeCallInfo(call), call.media);
}

void UserAgent::Impl::leaveEarlyMedia(Call& call) {
    // The session is the answering fork's own; what the media objects
    // learnt of the early media's fork goes.
    if (call.iceAgent) call.iceAgent->forgetRemote();
    call.iceChecksStarted = false;
    call.iceRtpRemote.reset();
    call.iceRtcpRemote.reset();
    // The early media's fork keeps sending until the proxy's CANCEL reaches
    // it; none of that may win the latch.
    if (RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get()) rtp->leaveRemote();
}

void UserAgent::Impl::keepMappedAddresses(Call& call) {
    if (!call.iceAgent || !call.iceGatheringDone) return;
    // A server-reflexive default is what STUN found; a host one is no news.
    const auto mapped = [&](int component) -> std::optional<SocketAddress> {
        const auto candidate = call.iceAgent->defaultCandidate(component);
        if (!candidate || candidate->type != IceCandidateType::ServerReflexive) return std::nullopt;
        return candidate->address;
    };
    call.mappedRtp = mapped(1);
    call.mappedRtcp = call.mappedRtp ? mapped(2) : std::nullopt;
}

void UserAgent::Impl::dropIce(Call& call) {
    // An answer that came after gathering ended may have added one.
    keepMappedAddresses(call);
    call.dropIceWhenGathered = false;
    if (RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get()) {
        rtp->setIceHandlers({}, {});
        rtp->setSymmetricRtp(true);
    }
    call.iceAgent.reset();
    call.remoteIce = false;
}

void UserAgent::Impl::resolveMediaAddress(Call& call, const std::string& host, uint16_t port) {
    const RtpSession* rtp = call.media ? &call.media->rtpSession() : call.rtpSession.get();
    if (!rtp) return;
    const AddressFamily family =
        rtp->rtpSocket().localAddress().isIpv6() ? AddressFamily::Ipv6 : AddressFamily::Ipv4;
    logUa(LogLevel::Debug, "call " + std::to_string(call.id) + ": resolving media address " + escapeLogField(host));

    // The name lookup blocks, so it runs on the pool; the answer is used only
    // while the call still has this address in the peer's SDP.
    auto resolved = std::make_shared<std::optional<SocketAddress>>();
    const int32_t id = call.id;
    runAsync([resolved, host, port, family] { *resolved = SocketAddress::resolve(host, port, family); },
             [this, resolved, id, host, port] {
                 Call* call = findCall(id);
                 if (!call || !call->remoteSdp || (call->remoteIce && call->iceRtpRemote)) return;
                 const SdpMedia* media = firstAudioMedia(*call->remoteSdp);
                 if (auto choice = pickCodec(*call->remoteSdp)) media = &call->remoteSdp->media[choice->mediaIndex];
                 if (!media || media->port != port || call->remoteSdp->connectionAddress(*media) != host) return;
                 if (!*resolved) {
                     logUa(LogLevel::Warn,
                           "call " + std::to_string(id) + ": cannot resolve media address " + escapeLogField(host));
                     return;
                 }
                 const SocketAddress rtpAddress = **resolved;
                 const auto rtcpAddress = rtcpDestination(*media, rtpAddress);
                 if (call->media) {
                     call->media->setRemoteAddress(rtpAddress, rtcpAddress);
                 } else if (call->rtpSession) {
                     call->rtpSession->setRemoteAddress(rtpAddress, rtcpAddress);
                 }
             });
}

void UserAgent::Impl::reportDtmf(int callId, char digit, int durationMs) {
    Call* call = findCall(callId);
    if (!call) return;
    if (const auto current = listener) current->onDtmf(makeCallInfo(*call), digit, durationMs);
}

void UserAgent::Impl::stopMedia(Call& call) {
    if (call.rtpRef) {
        std::lock_guard lock(call.rtpRef->mutex);
        call.rtpRef->session = nullptr;
    }
    if (call.media) call.media->stop();
    if (call.rtpSession) call.rtpSession->stop();
    call.media.reset();
    call.rtpSession.reset();
    call.iceAgent.reset();
}

}  // namespace qvsip
