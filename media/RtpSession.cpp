#include "media/RtpSession.h"

#include <algorithm>
#include <utility>

#include "foundation/ByteOrder.h"
#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SocketPoll.h"
#include "media/SrtpSession.h"
#include "media/StunMessage.h"

namespace qvsip {
namespace {

constexpr size_t kReceiveBufferSize = 2048;
constexpr size_t kSendBufferSize = 1500;
constexpr int kMaxDatagramsPerRead = 64;
constexpr const char* kComponent = "RTP";
// Peers the media left; a call leaves a peer rarely (one fork for another),
// so a few suffice and a peer cannot grow the list.
constexpr size_t kMaxLeftPeers = 4;

void log(LogLevel level, const std::string& message) {
    Logger& logger = Logger::instance();
    if (logger.shouldLog(level)) logger.write(level, kComponent, message);
}

SocketAddress withPort(SocketAddress address, uint16_t port) {
    address.setPort(port);
    return address;
}

// Keeps an address once in a bounded list, as its newest entry.
void remember(std::deque<SocketAddress>& list, const SocketAddress& address) {
    std::erase(list, address);
    if (list.size() >= kMaxLeftPeers) list.pop_front();
    list.push_back(address);
}

RtpSessionConfig normalised(RtpSessionConfig config) {
    if (config.rtcpIntervalMs < 1) config.rtcpIntervalMs = 5000;
    if (config.clockRate == 0) config.clockRate = 8000;
    return config;
}

}  // namespace

RtpSession::RtpSession(RtpSessionConfig&& config)
    : config_(normalised(std::move(config))), receiveBuffer_(kReceiveBufferSize) {
    ssrc_ = config_.ssrc != 0 ? config_.ssrc : random32();
    cname_ = !config_.cname.empty() ? config_.cname : randomToken(12) + "@qvsip";
    nextSequence_ = static_cast<uint16_t>(random32());
    timestampCounter_ = random32();
}

RtpSession::~RtpSession() { close(); }

bool RtpSession::open(RtpPortAllocator& allocator, const std::string& bindAddress) {
    close();
    uint16_t port = 0;
    if (!allocator.allocate(bindAddress, rtpSocket_, rtcpSocket_, port)) {
        log(LogLevel::Error, "RTP port range exhausted");
        return false;
    }
    // The pair stays reserved even when RTCP is not wanted.
    if (!config_.rtcpEnabled) rtcpSocket_.close();
    pool_ = allocator.pool();
    localPort_ = port;
    rtpSocket_.setTrafficClass(config_.trafficClass);
    return true;
}

bool RtpSession::openAt(const SocketAddress& local) {
    close();
    if (!rtpSocket_.open(local.isIpv6()) || !rtpSocket_.bind(local)) {
        log(LogLevel::Error, "cannot bind RTP " + local.toString());
        rtpSocket_.close();
        return false;
    }
    localPort_ = rtpSocket_.localAddress().port();
    if (config_.rtcpEnabled) {
        const SocketAddress rtcpAddress =
            withPort(local, local.port() == 0 ? 0 : static_cast<uint16_t>(localPort_ + 1));
        if (!rtcpSocket_.open(rtcpAddress.isIpv6()) || !rtcpSocket_.bind(rtcpAddress)) {
            log(LogLevel::Warn, "cannot bind RTCP " + rtcpAddress.toString() + ", RTCP disabled");
            rtcpSocket_.close();
        }
    }
    rtpSocket_.setTrafficClass(config_.trafficClass);
    return true;
}

void RtpSession::close() {
    if (running_.load()) stop();
    rtpSocket_.close();
    rtcpSocket_.close();
    if (pool_) pool_->release(localPort_);
    pool_.reset();
    localPort_ = 0;
}

bool RtpSession::start() {
    if (running_.load()) return true;
    if (!rtpSocket_.isOpen()) return false;
    const auto now = Clock::now();
    startTimeNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    nextRtcpDue_ = now + std::chrono::milliseconds(config_.rtcpIntervalMs);
    running_.store(true);
    switch (config_.ioMode) {
    case RtpIoMode::Shared:
        service_ = config_.ioService != nullptr ? config_.ioService : &RtpIoService::shared();
        break;
    case RtpIoMode::Dedicated:
        privateService_ = std::make_unique<RtpIoService>(RtpIoServiceConfig{1, 2, 10});
        service_ = privateService_.get();
        break;
    case RtpIoMode::None:
    default: service_ = nullptr; break;
    }
    if (service_ != nullptr) service_->add(this);
    return true;
}

void RtpSession::stop() {
    if (!running_.load()) return;
    if (service_ != nullptr) service_->remove(this);
    service_ = nullptr;
    privateService_.reset();
    if (rtcpSocket_.isOpen()) sendRtcpReport(true);
    running_.store(false);
}

uint32_t RtpSession::pollOnce(int timeoutMs) {
    if (!running_.load() || config_.ioMode != RtpIoMode::None) return 0;
    handledInPoll_ = 0;
    std::vector<UdpSocket*> sockets;
    collectSockets(sockets);
    std::vector<bool> ready;
    if (pollReadable(sockets, timeoutMs, ready) > 0) {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (ready[i]) onReadable(sockets[i]);
        }
    }
    tick(Clock::now());
    return handledInPoll_;
}

void RtpSession::setRemoteAddress(const SocketAddress& rtp, const std::optional<SocketAddress>& rtcp) {
    std::lock_guard lock(mutex_);
    const SocketAddress rtcpAddress = rtcp ? *rtcp : withPort(rtp, static_cast<uint16_t>(rtp.port() + 1));
    // A latch made while symmetric RTP was on (or off, under ICE) does not
    // hold once the mode changed.
    const bool latchOfThisMode = config_.symmetricRtp ? peerLatched_ || !latched_ : !peerLatched_;
    if (signalledRtp_ && *signalledRtp_ == rtp && latchOfThisMode) {
        // The media stays where it was (a refresh, a hold, a re-offer): the
        // source we latched onto keeps the stream.
        if (remoteRtp_ && *remoteRtp_ == rtp) remoteRtcp_ = rtcpAddress;
        signalledRtcp_ = rtcpAddress;
        return;
    }
    // The media moves away from an address we heard the peer at, as a PBX
    // going to direct media or a relay re-anchoring does (RFC 3264 section
    // 8.3.1): what that address still sends must not take the stream back.
    if (config_.symmetricRtp && peerLatched_ && signalledRtp_ && remoteRtp_ && *remoteRtp_ == *signalledRtp_) {
        if (leftPeers_.size() >= kMaxLeftPeers) leftPeers_.pop_front();
        leftPeers_.push_back(LeftPeer{std::nullopt, signalledRtcp_, signalledRtp_, std::nullopt});
    }
    // Wherever the stream came from so far may still latch first (a peer
    // behind a NAT keeps its source), but never takes it by outlasting the
    // new peer's silence.
    leaveStreamSources();
    std::erase(formerSources_, rtp);
    remoteRtp_ = rtp;
    remoteRtcp_ = rtcpAddress;
    signalledRtp_ = rtp;
    signalledRtcp_ = rtcpAddress;
    latched_ = false;
    peerLatched_ = false;
    // A left peer signalled again is the peer again, its stream included (a
    // relay whose 183 and 200 carry different tags); any other left address
    // we are told to send to is no longer refused either.
    std::erase_if(leftPeers_, [&](const LeftPeer& left) {
        return (left.rtp && *left.rtp == rtp) || (left.signalled && *left.signalled == rtp);
    });
    for (LeftPeer& left : leftPeers_) {
        for (auto* address : {&left.rtp, &left.rtcp, &left.signalled}) {
            if (*address && (**address == *remoteRtp_ || **address == *remoteRtcp_)) address->reset();
        }
    }
}

void RtpSession::leaveRemote() {
    std::lock_guard lock(mutex_);
    LeftPeer left{remoteRtp_, remoteRtcp_, signalledRtp_, std::nullopt};
    if (counters_.remoteSsrc != 0 && !leftSsrc(counters_.remoteSsrc)) left.ssrc = counters_.remoteSsrc;
    if (left.rtp || left.rtcp || left.signalled || left.ssrc) {
        if (leftPeers_.size() >= kMaxLeftPeers) leftPeers_.pop_front();
        leftPeers_.push_back(std::move(left));
    }
    remoteRtp_.reset();
    remoteRtcp_.reset();
    signalledRtp_.reset();
    signalledRtcp_.reset();
    latched_ = false;
    peerLatched_ = false;
    leaveStreamSources();
}

bool RtpSession::LeftPeer::at(const SocketAddress& address) const {
    return (rtp && *rtp == address) || (rtcp && *rtcp == address) || (signalled && *signalled == address);
}

bool RtpSession::fromLeftPeer(const SocketAddress& from) const {
    return std::ranges::any_of(leftPeers_, [&](const LeftPeer& left) { return left.at(from); });
}

bool RtpSession::fromSignalled(const SocketAddress& from) const {
    return config_.symmetricRtp && signalledRtp_ && *signalledRtp_ == from;
}

bool RtpSession::leftSsrc(uint32_t ssrc) const {
    return std::ranges::any_of(leftPeers_, [&](const LeftPeer& left) { return left.ssrc == ssrc; });
}

void RtpSession::leaveStreamSources() {
    for (const SocketAddress& source : streamSources_) remember(formerSources_, source);
    streamSources_.clear();
    contender_.reset();
}

bool RtpSession::fromStranger(const SocketAddress& from) const {
    return peerLatched_ && remoteRtp_ && !(from == *remoteRtp_) && !fromSignalled(from);
}

bool RtpSession::mayTakeStream(const SocketAddress& from, Clock::time_point now) const {
    // Under ICE the checks choose the path, not the media.
    return config_.symmetricRtp && now - peerHeard_ >= kRelatchSilence &&
           std::ranges::find(formerSources_, from) == formerSources_.end();
}

bool RtpSession::continuesRun(const SocketAddress& from, uint32_t ssrc, uint16_t sequence) const {
    // Each packet of a run is newer than the one before: the same packet
    // again makes no run.
    return contender_ && contender_->source == from && contender_->ssrc == ssrc &&
           static_cast<int16_t>(static_cast<uint16_t>(sequence - contender_->lastSequence)) > 0;
}

bool RtpSession::endsRun(const SocketAddress& from, uint32_t ssrc, uint16_t sequence) const {
    return continuesRun(from, ssrc, sequence) && contender_->packets + 1 >= kRelatchPackets;
}

bool RtpSession::takeStream(const SocketAddress& from, uint32_t ssrc, uint16_t sequence, Clock::time_point now) {
    // Our own SSRC is our RTP looped back, never a new source (RFC 3550 section 8.2).
    if (ssrc == ssrc_ || !mayTakeStream(from, now)) return false;
    if (!continuesRun(from, ssrc, sequence)) contender_ = Contender{from, ssrc, 0, sequence};
    contender_->lastSequence = sequence;
    if (++contender_->packets < kRelatchPackets) return false;
    log(LogLevel::Info, "symmetric RTP: peer silent, remote moved from " + remoteRtp_->toString() + " to " +
                            from.toString());
    // RTCP goes where it went relative to RTP: multiplexed, or on the next port.
    const bool muxed = remoteRtcp_ && *remoteRtcp_ == *remoteRtp_;
    remoteRtp_ = from;
    remoteRtcp_ = muxed ? from : withPort(from, static_cast<uint16_t>(from.port() + 1));
    return true;
}

void RtpSession::heardPeer(Clock::time_point now) {
    peerHeard_ = now;
    contender_.reset();
    if (!streamSources_.empty() && streamSources_.back() == *remoteRtp_) return;
    remember(streamSources_, *remoteRtp_);
    std::erase(formerSources_, *remoteRtp_);
}

void RtpSession::dropFrom(const SocketAddress& from) {
    ++counters_.packetsDropped;
    // A run is of packets in a row.
    if (contender_ && contender_->source == from) contender_.reset();
}

void RtpSession::clearRemoteAddress() {
    std::lock_guard lock(mutex_);
    remoteRtp_.reset();
    remoteRtcp_.reset();
    signalledRtp_.reset();
    signalledRtcp_.reset();
    latched_ = true;
    peerLatched_ = false;
}

std::optional<SocketAddress> RtpSession::remoteAddress() const {
    std::lock_guard lock(mutex_);
    return remoteRtp_;
}

std::optional<SocketAddress> RtpSession::remoteRtcpAddress() const {
    std::lock_guard lock(mutex_);
    return remoteRtcp_;
}

void RtpSession::setSymmetricRtp(bool on) {
    std::lock_guard lock(mutex_);
    config_.symmetricRtp = on;
}

void RtpSession::setSrtp(std::shared_ptr<SrtpSession> srtp) {
    std::unique_lock lock(mutex_);
    std::swap(srtp_, srtp);
    lock.unlock();  // the old context is released outside the lock
}

bool RtpSession::isSrtpActive() const {
    std::lock_guard lock(mutex_);
    return srtp_ && srtp_->isActive();
}

void RtpSession::setPacketHandler(PacketHandler handler) {
    std::unique_lock lock(mutex_);
    std::swap(packetHandler_, handler);
    lock.unlock();
}

void RtpSession::setRtcpHandler(RtcpHandler handler) {
    std::unique_lock lock(mutex_);
    std::swap(rtcpHandler_, handler);
    lock.unlock();
}

void RtpSession::setTimerHandler(TickHandler handler) {
    std::unique_lock lock(mutex_);
    std::swap(timerHandler_, handler);
    lock.unlock();
}

void RtpSession::setIceHandlers(StunHandler stun, TickHandler tick) {
    std::unique_lock lock(mutex_);
    std::swap(stunHandler_, stun);
    std::swap(iceTickHandler_, tick);
    lock.unlock();
}

bool RtpSession::sendPacket(const RtpPacket& packet) {
    RtpPacket copy = packet;
    return sendStamped(copy);
}

bool RtpSession::sendPacket(RtpPacket&& packet) { return sendStamped(packet); }

bool RtpSession::sendStamped(RtpPacket& packet) {
    std::optional<SocketAddress> remote;
    std::shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard lock(mutex_);
        if (!remoteRtp_) return false;
        packet.sequence = nextSequence_++;
        packet.ssrc = ssrc_;
        lastSentTimestamp_ = packet.timestamp;
        ++counters_.packetsSent;
        counters_.octetsSent += packet.payload.size();
        remote = remoteRtp_;
        srtp = srtp_;
    }
    if (!srtp || !srtp->isActive()) {
        uint8_t buffer[kSendBufferSize];
        const size_t size = packet.serializeTo(buffer, sizeof buffer);
        if (size == 0) return false;
        return rtpSocket_.sendTo(buffer, size, *remote);
    }
    std::vector<uint8_t> wire = packet.serialize();
    if (wire.empty() || !srtp->protectRtp(wire)) return false;
    return rtpSocket_.sendTo(wire.data(), wire.size(), *remote);
}

bool RtpSession::send(uint8_t payloadType, const uint8_t* payload, size_t size, uint32_t timestamp, bool marker) {
    RtpPacket packet;
    packet.payloadType = payloadType;
    packet.timestamp = timestamp;
    packet.marker = marker;
    if (payload != nullptr && size > 0) packet.payload.assign(payload, payload + size);
    return sendStamped(packet);
}

bool RtpSession::sendNext(uint8_t payloadType, const uint8_t* payload, size_t size, uint32_t timestampAdvance,
                          bool marker) {
    uint32_t timestamp = 0;
    {
        std::lock_guard lock(mutex_);
        timestamp = timestampCounter_;
        timestampCounter_ += timestampAdvance;
    }
    return send(payloadType, payload, size, timestamp, marker);
}

bool RtpSession::sendRawRtp(const uint8_t* data, size_t size) {
    std::optional<SocketAddress> remote;
    std::shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard lock(mutex_);
        if (!remoteRtp_) return false;
        ++counters_.packetsSent;
        counters_.octetsSent += size > 12 ? size - 12 : 0;
        remote = remoteRtp_;
        srtp = srtp_;
    }
    if (!srtp || !srtp->isActive()) return rtpSocket_.sendTo(data, size, *remote);
    std::vector<uint8_t> wire(data, data + size);
    if (!srtp->protectRtp(wire)) return false;
    return rtpSocket_.sendTo(wire.data(), wire.size(), *remote);
}

bool RtpSession::sendRaw(int component, const uint8_t* data, size_t size, const SocketAddress& destination) {
    UdpSocket& socket = component == 2 && rtcpSocket_.isOpen() ? rtcpSocket_ : rtpSocket_;
    return socket.sendTo(data, size, destination);
}

void RtpSession::sendRtcpReport(bool bye) {
    std::vector<RtcpPacket> packets;
    std::optional<SocketAddress> remote;
    {
        std::lock_guard lock(mutex_);
        if (!remoteRtcp_) return;
        remote = remoteRtcp_;
        RtcpPacket report;
        report.ssrc = ssrc_;
        if (counters_.packetsSent != 0) {
            report.type = 200;
            report.hasSenderInfo = true;
            ntpNow(report.ntpSeconds, report.ntpFraction);
            report.rtpTimestamp = lastSentTimestamp_;
            report.senderPacketCount = static_cast<uint32_t>(counters_.packetsSent);
            report.senderOctetCount = static_cast<uint32_t>(counters_.octetsSent);
        }
        if (receiveStats_.initialised) {
            report.reportBlocks.push_back(receiveStats_.makeReportBlock(counters_.remoteSsrc, uptimeMs()));
        }
        packets.push_back(std::move(report));
        RtcpPacket sdes;
        sdes.type = 202;
        sdes.ssrc = ssrc_;
        sdes.cname = cname_;
        packets.push_back(std::move(sdes));
        if (bye) {
            RtcpPacket goodbye;
            goodbye.type = 203;
            goodbye.ssrc = ssrc_;
            packets.push_back(std::move(goodbye));
        }
    }
    std::vector<uint8_t> compound = serializeRtcp(packets);
    std::shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard lock(mutex_);
        srtp = srtp_;
    }
    if (srtp && srtp->isActive() && !srtp->protectRtcp(compound)) return;
    rtcpSocket_.sendTo(compound.data(), compound.size(), *remote);
}

RtpStats RtpSession::stats() const {
    std::lock_guard lock(mutex_);
    RtpStats snapshot = counters_;
    snapshot.packetsLost = receiveStats_.cumulativeLost();
    snapshot.jitterMs = receiveStats_.jitter * 1000.0 / config_.clockRate;
    snapshot.uptimeMs = running_.load() ? uptimeMs() : 0;
    return snapshot;
}

int64_t RtpSession::microsecondsSinceStart() const {
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return (nowNs - startTimeNs_.load()) / 1000;
}

uint32_t RtpSession::mediaClockNow() const {
    return static_cast<uint32_t>(static_cast<uint64_t>(microsecondsSinceStart()) * config_.clockRate / 1000000);
}

int64_t RtpSession::uptimeMs() const { return microsecondsSinceStart() / 1000; }

void RtpSession::collectSockets(std::vector<UdpSocket*>& sockets) {
    if (rtpSocket_.isOpen()) sockets.push_back(&rtpSocket_);
    if (rtcpSocket_.isOpen()) sockets.push_back(&rtcpSocket_);
}

void RtpSession::onReadable(UdpSocket* socket) { drainSocket(socket); }

uint32_t RtpSession::drainSocket(UdpSocket* socket) {
    const bool isRtcpSocket = socket == &rtcpSocket_;
    uint32_t count = 0;
    for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
        SocketAddress from;
        const int received = socket->recvFrom(receiveBuffer_.data(), receiveBuffer_.size(), from, 0);
        if (received <= 0) break;
        ++count;
        const uint8_t* data = receiveBuffer_.data();
        const size_t size = static_cast<size_t>(received);
        if (isStunPacket(data, size)) {
            StunHandler handler;
            {
                std::lock_guard lock(mutex_);
                handler = stunHandler_;
            }
            if (handler) handler(isRtcpSocket ? 2 : 1, data, size, from);
            continue;
        }
        if (!isRtcpSocket && !isRtcpPacket(data, size)) {
            handleRtp(data, size, from);
        } else {
            handleRtcp(data, size, from);
        }
    }
    return count;
}

void RtpSession::handleRtp(const uint8_t* data, size_t size, const SocketAddress& from) {
    ++handledInPoll_;
    std::shared_ptr<SrtpSession> srtp;
    bool spend = true;
    {
        std::lock_guard lock(mutex_);
        // While the latched peer streams, another source can neither inject
        // media nor move the stream; checked before SRTP so it cannot touch
        // the replay window either.
        const bool stranger = fromStranger(from);
        if (fromLeftPeer(from) || (stranger && !mayTakeStream(from, clock_()))) {
            ++counters_.packetsDropped;
            return;
        }
        // A stranger's packet is checked but its index not spent until it
        // ends a run: it may be a copy racing the peer's own, which must
        // not then be taken for a replay.
        if (stranger) spend = size >= 12 && endsRun(from, readU32(data + 8), readU16(data + 2));
        srtp = srtp_;
    }
    std::optional<RtpPacket> packet;
    if (srtp && srtp->isActive()) {
        std::vector<uint8_t> copy(data, data + size);
        if (!srtp->unprotectRtp(copy, spend)) {
            std::lock_guard lock(mutex_);
            dropFrom(from);
            return;
        }
        packet = RtpPacket::parse(copy.data(), copy.size());
    } else {
        packet = RtpPacket::parse(data, size);
    }

    std::unique_lock lock(mutex_);
    // A stream of the peer left behind, from wherever it comes.
    if (!packet || leftSsrc(packet->ssrc)) {
        dropFrom(from);
        return;
    }
    const Clock::time_point now = clock_();
    if (!latched_) {
        if (config_.symmetricRtp) {
            if (!remoteRtp_ || !(*remoteRtp_ == from)) {
                log(LogLevel::Info, "symmetric RTP: latching remote to " + from.toString());
                remoteRtp_ = from;
                const SocketAddress candidate = withPort(from, static_cast<uint16_t>(from.port() + 1));
                // An explicitly signalled RTCP port on the same host stays in use.
                if (!remoteRtcp_ || remoteRtcp_->ipString() != from.ipString()) remoteRtcp_ = candidate;
            }
            peerLatched_ = true;
        }
        latched_ = true;
    } else if (peerLatched_ && remoteRtp_ && !(from == *remoteRtp_)) {
        if (fromSignalled(from)) {
            // The peer sends from where the SDP says after all: it is the peer.
            log(LogLevel::Info, "symmetric RTP: latching remote to " + from.toString());
            remoteRtp_ = from;
            remoteRtcp_ = signalledRtcp_;
        } else if (!takeStream(from, packet->ssrc, packet->sequence, now)) {
            // Short of a run, or latched by another packet while this one
            // was being unprotected.
            ++counters_.packetsDropped;
            return;
        }
    }
    if (peerLatched_) heardPeer(now);
    if (counters_.remoteSsrc != 0 && counters_.remoteSsrc != packet->ssrc) receiveStats_ = RtpReceiveStats{};
    counters_.remoteSsrc = packet->ssrc;
    const uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(microsecondsSinceStart()) *
                                                   config_.clockRate / 1000000);
    if (!receiveStats_.update(packet->sequence, packet->timestamp, arrival)) {
        ++counters_.packetsDropped;
        return;
    }
    ++counters_.packetsReceived;
    counters_.octetsReceived += packet->payload.size();
    PacketHandler handler = packetHandler_;
    lock.unlock();
    if (handler) handler(*packet);
}

void RtpSession::handleRtcp(const uint8_t* data, size_t size, const SocketAddress& from) {
    std::shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard lock(mutex_);
        if (peerLatched_ && !((remoteRtcp_ && from == *remoteRtcp_) || (remoteRtp_ && from == *remoteRtp_))) return;
        if (fromLeftPeer(from)) return;
        srtp = srtp_;
    }
    std::optional<std::vector<RtcpPacket>> packets;
    if (srtp && srtp->isActive()) {
        std::vector<uint8_t> copy(data, data + size);
        if (!srtp->unprotectRtcp(copy)) return;
        packets = parseRtcp(copy.data(), copy.size());
    } else {
        packets = parseRtcp(data, size);
    }
    if (!packets) return;

    RtcpHandler handler;
    {
        std::lock_guard lock(mutex_);
        const int64_t nowMs = uptimeMs();
        for (const auto& packet : *packets) {
            if (packet.hasSenderInfo) receiveStats_.onSenderReport(packet.ntpSeconds, packet.ntpFraction, nowMs);
            for (const auto& block : packet.reportBlocks) {
                if (block.ssrc == ssrc_) {
                    counters_.remoteReport = block;
                    counters_.hasRemoteReport = true;
                }
            }
        }
        handler = rtcpHandler_;
    }
    if (handler) handler(*packets);
}

void RtpSession::tick(Clock::time_point now) {
    TickHandler timer;
    TickHandler ice;
    {
        std::lock_guard lock(mutex_);
        timer = timerHandler_;
        ice = iceTickHandler_;
    }
    if (ice) ice(now);
    if (timer) timer(now);
    if (rtcpSocket_.isOpen() && now >= nextRtcpDue_) {
        sendRtcpReport(false);
        const uint32_t interval = static_cast<uint32_t>(config_.rtcpIntervalMs);
        nextRtcpDue_ = now + std::chrono::milliseconds(interval / 2 + random32() % interval);
    }
}

}  // namespace qvsip
