#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "media/RtcpPacket.h"
#include "media/RtpIoService.h"
#include "media/RtpPacket.h"
#include "media/RtpPortAllocator.h"
#include "media/RtpReceiveStats.h"

namespace qvsip {

class SrtpSession;

struct RtpSessionConfig {
    uint32_t ssrc = 0;             // 0: drawn with random32
    std::string cname;             // empty: randomToken(12) + "@qvsip"
    bool rtcpEnabled = true;       // keep an RTCP socket on port + 1
    int32_t rtcpIntervalMs = 5000; // below 1 becomes 5000
    bool symmetricRtp = true;      // latch the remote onto the source of received RTP
    int32_t trafficClass = 184;    // DSCP EF
    uint32_t clockRate = 8000;     // 0 becomes 8000
    RtpIoMode ioMode = RtpIoMode::Shared;
    RtpIoService* ioService = nullptr;  // not owned; null: RtpIoService::shared
};

struct RtpStats {
    uint64_t packetsSent = 0;
    uint64_t octetsSent = 0;  // payload octets
    uint64_t packetsReceived = 0;
    uint64_t octetsReceived = 0;
    uint64_t packetsDropped = 0;
    int64_t packetsLost = 0;
    double jitterMs = 0.0;
    uint32_t remoteSsrc = 0;
    int64_t uptimeMs = 0;
    RtcpReportBlock remoteReport;
    bool hasRemoteReport = false;
};

// One RTP/RTCP endpoint on a UDP port pair: sends RTP to the remote address,
// tells STUN, RTCP and RTP apart on what it receives, applies SRTP when one is
// installed, keeps RFC 3550 receive statistics, latches onto the source of the
// first RTP packet (symmetric RTP) and sends RTCP reports on its own timer.
// Once latched, RTP and RTCP from any other source are dropped until
// setRemoteAddress names a new address and so re-arms latching; RTP from the
// named address always takes the stream back. An address the media moved
// away from after the peer was heard there is dropped and never latched.
// The one exception to the latch: once the peer has sent no RTP for
// kRelatchSilence, a source that then sends kRelatchPackets accepted packets
// in a row, each newer than the one before (authenticated, under SRTP, with
// only the last one's index spent), takes the stream, RTCP included, as a
// peer whose NAT rebinds or whose relay fails over does without a new offer.
// A source the stream had under an earlier description never does, nor one
// sending our own SSRC (our RTP looped back).
// After leaveRemote, the peer left behind (its addresses and the SSRC it
// sent) is dropped and never latched, until setRemoteAddress names its RTP
// address again.
// Thread: open, start, stop, close and setters from the owner's thread (the
// first four never concurrently); sends from any thread; receiving, ticks and
// every handler on the serving RtpIoService worker. One mutex guards the
// remote side, counters, statistics, handlers and the SRTP pointer; it is
// never held while a handler, SRTP, the parser or a socket send runs.
// Owner: call control, then the media session. Destroying it closes it; it
// may be destroyed as soon as stop or close returns.
class RtpSession : public RtpIoService::Handler {
public:
    using Clock = std::chrono::steady_clock;
    using PacketHandler = std::function<void(const RtpPacket&)>;
    using RtcpHandler = std::function<void(const std::vector<RtcpPacket>&)>;
    using StunHandler = std::function<bool(int component, const uint8_t* data, size_t size, const SocketAddress& from)>;
    using TickHandler = std::function<void(Clock::time_point now)>;

    // How long the latched peer must have sent no RTP before another source
    // may take the stream: longer than a network's jitter, short enough that
    // a moved stream is soon heard again.
    static constexpr std::chrono::milliseconds kRelatchSilence{300};
    // Accepted packets in a row, after that silence, by which a new source
    // takes the stream; fewer are a stray or an injection.
    static constexpr uint32_t kRelatchPackets = 5;

    explicit RtpSession(RtpSessionConfig&& config);
    ~RtpSession() override;
    RtpSession(const RtpSession&) = delete;
    RtpSession& operator=(const RtpSession&) = delete;

    // Sockets.
    bool open(RtpPortAllocator& allocator, const std::string& bindAddress);
    bool openAt(const SocketAddress& local);
    void close();
    uint16_t localPort() const { return localPort_; }
    UdpSocket& rtpSocket() { return rtpSocket_; }
    const UdpSocket& rtpSocket() const { return rtpSocket_; }
    UdpSocket& rtcpSocket() { return rtcpSocket_; }
    const UdpSocket& rtcpSocket() const { return rtcpSocket_; }

    // Running.
    bool start();
    void stop();
    bool isRunning() const { return running_.load(); }
    uint32_t pollOnce(int timeoutMs);

    // Remote side and protection.
    void setRemoteAddress(const SocketAddress& rtp, const std::optional<SocketAddress>& rtcp = std::nullopt);
    void clearRemoteAddress();
    // The media moves to another peer, as when a fork other than the one that
    // sent early media answers: nothing is sent until the next
    // setRemoteAddress, and what the old peer still sends is dropped.
    void leaveRemote();
    std::optional<SocketAddress> remoteAddress() const;
    std::optional<SocketAddress> remoteRtcpAddress() const;
    void setSymmetricRtp(bool on);
    void setSrtp(std::shared_ptr<SrtpSession> srtp);
    bool isSrtpActive() const;

    // Handlers; an empty function removes one.
    void setPacketHandler(PacketHandler handler);
    void setRtcpHandler(RtcpHandler handler);
    void setTimerHandler(TickHandler handler);
    void setIceHandlers(StunHandler stun, TickHandler tick);

    // Sending (any thread).
    bool sendPacket(const RtpPacket& packet);
    bool sendPacket(RtpPacket&& packet);
    bool send(uint8_t payloadType, const uint8_t* payload, size_t size, uint32_t timestamp, bool marker);
    bool sendNext(uint8_t payloadType, const uint8_t* payload, size_t size, uint32_t timestampAdvance, bool marker);
    bool sendRawRtp(const uint8_t* data, size_t size);
    bool sendRaw(int component, const uint8_t* data, size_t size, const SocketAddress& destination);
    void sendRtcpReport(bool bye);

    // Observing.
    RtpStats stats() const;
    uint32_t mediaClockNow() const;
    int64_t uptimeMs() const;
    uint32_t ssrc() const { return ssrc_; }
    const std::string& cname() const { return cname_; }

    // RtpIoService::Handler.
    void collectSockets(std::vector<UdpSocket*>& sockets) override;
    void onReadable(UdpSocket* socket) override;
    void tick(Clock::time_point now) override;

private:
    friend struct RtpSessionTestPeer;

    void handleRtp(const uint8_t* data, size_t size, const SocketAddress& from);
    void handleRtcp(const uint8_t* data, size_t size, const SocketAddress& from);
    bool sendStamped(RtpPacket& packet);
    bool fromLeftPeer(const SocketAddress& from) const;
    bool fromSignalled(const SocketAddress& from) const;
    bool leftSsrc(uint32_t ssrc) const;
    // Latched elsewhere, and neither the latched source nor the one the SDP names.
    bool fromStranger(const SocketAddress& from) const;
    bool mayTakeStream(const SocketAddress& from, Clock::time_point now) const;
    bool continuesRun(const SocketAddress& from, uint32_t ssrc, uint16_t sequence) const;
    bool endsRun(const SocketAddress& from, uint32_t ssrc, uint16_t sequence) const;
    // Counts an accepted packet of a stranger that may take the stream;
    // true when it did take it.
    bool takeStream(const SocketAddress& from, uint32_t ssrc, uint16_t sequence, Clock::time_point now);
    void heardPeer(Clock::time_point now);
    // The sources of the stream so far become former ones: a new description.
    void leaveStreamSources();
    void dropFrom(const SocketAddress& from);
    int64_t microsecondsSinceStart() const;
    uint32_t drainSocket(UdpSocket* socket);

    RtpSessionConfig config_;
    UdpSocket rtpSocket_;
    UdpSocket rtcpSocket_;
    uint16_t localPort_ = 0;
    std::shared_ptr<RtpPortAllocator::Pool> pool_;
    uint32_t ssrc_ = 0;
    std::string cname_;

    mutable std::mutex mutex_;
    std::optional<SocketAddress> remoteRtp_;
    std::optional<SocketAddress> remoteRtcp_;
    bool latched_ = false;      // the latching decision has been made
    bool peerLatched_ = false;  // ...and it fixed the peer: other sources are dropped
    std::optional<SocketAddress> signalledRtp_;   // as setRemoteAddress gave it
    std::optional<SocketAddress> signalledRtcp_;  // ...and the RTCP address it came with
    // A peer the media left: where it sent from or was told to send to, and
    // the stream heard from it.
    struct LeftPeer {
        std::optional<SocketAddress> rtp;
        std::optional<SocketAddress> rtcp;
        std::optional<SocketAddress> signalled;
        std::optional<uint32_t> ssrc;
        bool at(const SocketAddress& address) const;
    };
    // Peers the media left (leaveRemote): bounded, the oldest go first.
    std::deque<LeftPeer> leftPeers_;
    // When the latched source was last heard, and the stranger sending since
    // it fell silent: its source, its SSRC, its accepted packets in a row and
    // the last one's sequence number.
    Clock::time_point peerHeard_{};
    struct Contender {
        SocketAddress source;
        uint32_t ssrc = 0;
        uint32_t packets = 0;
        uint16_t lastSequence = 0;
    };
    std::optional<Contender> contender_;
    // Sources the stream was latched to under the current description, and
    // under earlier ones; both bounded, the oldest go first.
    std::deque<SocketAddress> streamSources_;
    std::deque<SocketAddress> formerSources_;
    // Where the peer's silence is measured; tests substitute a manual clock.
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    uint16_t nextSequence_ = 0;
    uint32_t timestampCounter_ = 0;
    uint32_t lastSentTimestamp_ = 0;
    RtpReceiveStats receiveStats_;
    RtpStats counters_;
    PacketHandler packetHandler_;
    RtcpHandler rtcpHandler_;
    StunHandler stunHandler_;
    TickHandler iceTickHandler_;
    TickHandler timerHandler_;
    std::shared_ptr<SrtpSession> srtp_;

    std::atomic<bool> running_{false};
    RtpIoService* service_ = nullptr;
    std::unique_ptr<RtpIoService> privateService_;
    std::atomic<int64_t> startTimeNs_{0};
    Clock::time_point nextRtcpDue_{};
    std::vector<uint8_t> receiveBuffer_;
    uint32_t handledInPoll_ = 0;  // RTP datagrams handled during pollOnce
};

}  // namespace qvsip
