#pragma once

#include "foundation/SocketAddress.h"
#include "media/AudioCodec.h"
#include "media/DtmfDetector.h"
#include "media/DtmfGenerator.h"
#include "media/JitterBuffer.h"
#include "media/RtpPacket.h"
#include "media/RtpSession.h"
#include "media/SdpMedia.h"
#include "media/TelephoneEvent.h"

#include <array>
#include <bitset>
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

namespace qvsip {

// A payload type the far end may send and the codec it stands for.
struct ReceiveFormat {
    int32_t payloadType = -1;
    std::string codecName;

    bool operator==(const ReceiveFormat&) const = default;
};

struct MediaSessionConfig {
    std::string codecName = "PCMU";
    int32_t payloadType = 0;
    int32_t ptimeMs = 20;
    size_t jitterMinPackets = 3;
    size_t jitterMaxPackets = 50;
    int32_t telephoneEventPayloadType = -1;  // negative: no RFC 4733
    int32_t telephoneEventVolume = 10;       // low 6 bits are sent
    bool inbandDtmfDetection = false;
    double toneLevelDb = -10.0;
    // Played besides `payloadType`, each decoded by its own codec: the other
    // formats of an offer that its answer lists (RFC 3264 section 5.1). A
    // codec at another sample rate than the session's is not played.
    std::vector<ReceiveFormat> receiveFormats;
    // Telephone events are taken under these numbers too.
    std::vector<int32_t> receiveTelephoneEventPayloadTypes;
};

// Running counts of the playout side since the session was made, for
// diagnostics and for telling a starved playout from silence that was sent:
// samples handed to playout, and of those the ones that were not received
// audio while the session plays (the buffer ran dry, or a missing packet was
// concealed); packets missing when their turn came, or dropped (late, or
// shed as excess delay), whose audio is never played.
struct PlayoutCounts {
    uint64_t samples = 0;
    uint64_t starvedSamples = 0;
    uint64_t droppedPackets = 0;

    bool operator==(const PlayoutCounts&) const = default;
};

// One queued RFC 4733 digit.
struct DtmfDigit {
    char digit = 0;
    int32_t durationMs = 0;
    int32_t gapMs = 0;
};

// The audio of one call: 8000 Hz mono blocks from capture are encoded and
// sent over the owned RtpSession; received packets go through the jitter
// buffer and the decoder to playout; DTMF goes both ways as RFC 4733 events
// and as in-band tones.
// Thread: any. Call control's event loop starts, stops and configures it; the
// capture thread writes (send lock), the playout thread reads (receive lock),
// an RTP worker delivers packets and ticks. start, stop, setDirection and the
// destructor take the send and the receive lock together (std::lock); the
// DTMF lock is taken alone or after the receive lock. The JitterBuffer has
// its own lock.
// Owner: shared (std::shared_ptr) by call control and the engine. Destroying
// it stops it (the RTP session stops before the handlers go) and destroys the
// RtpSession last.
class MediaSession {
public:
    using DtmfHandler = std::function<void(char digit, int durationMs)>;

    MediaSession(MediaSessionConfig config, std::unique_ptr<RtpSession> rtp);
    ~MediaSession();
    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;

    bool start();
    void stop();

    // Capture side: n samples at the encoder's rate.
    void writeAudio(const int16_t* pcm, size_t n);
    // As above, from a capture that goes on while the session is not written
    // to (a held call that is not current): `position` counts the samples
    // captured before this block. Over samples skipped since the last block
    // the RTP clock runs on, and the unfinished packet, older than what
    // follows, is dropped.
    void writeAudio(const int16_t* pcm, size_t n, uint64_t position);
    // Playout side: fills all n samples; returns how many were decoded from
    // received packets in this call.
    size_t readAudio(int16_t* out, size_t n);

    // RFC 4733: false without a telephone-event type, before start or for a
    // character dtmfDigitToEvent refuses (then nothing is queued).
    bool sendDtmf(const std::string& digits, int durationMs, int gapMs);
    // In-band tones replacing the captured audio; only with an 8000 Hz encoder.
    bool sendInbandDtmf(const std::string& digits, int durationMs, int gapMs);

    // 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive (as SdpDirection).
    void setDirection(int direction);
    void setDirection(SdpDirection direction) { setDirection(static_cast<int>(direction)); }
    void setDtmfHandler(DtmfHandler handler);
    void setInbandDtmfDetection(bool enable);
    void setRemoteAddress(const SocketAddress& rtp, std::optional<SocketAddress> rtcp = std::nullopt);
    // Switches the codec, payload types and packet time to what a later offer
    // and answer chose, while the session runs; the RTP clock and sequence go
    // on. False when the codec is not available: nothing changes then.
    bool setCodec(const std::string& codecName, int32_t payloadType, int32_t ptimeMs,
                  int32_t telephoneEventPayloadType);

    // Replaces the formats played besides the one sent and the further
    // telephone-event numbers (see MediaSessionConfig).
    void setReceiveFormats(std::vector<ReceiveFormat> formats, std::vector<int32_t> telephoneEventPayloadTypes);

    PlayoutCounts playoutCounts() const;
    int direction() const;
    bool isStarted() const;
    bool inbandDtmfDetection() const;
    int sampleRate() const;
    int telephoneEventPayloadType() const;
    int payloadType() const;
    std::string codecName() const;
    RtpSession& rtpSession() { return *rtp_; }
    const RtpSession& rtpSession() const { return *rtp_; }

    // The RtpSession's packet and timer handlers.
    void onRtpPacket(const RtpPacket& packet);
    void onTimer(std::chrono::steady_clock::time_point now);

private:
    using Clock = std::chrono::steady_clock;

    void receiveTelephoneEvent(const RtpPacket& packet);
    void sendTelephoneEvent(bool marker, bool end, uint32_t duration);  // send lock held
    void encodeAndSend(const int16_t* pcm, size_t n);                   // send lock held
    void applyReceiveFormats();                                         // both locks held
    // The decoder of a payload type played, or none; receive lock held.
    const AudioCodec* decoderFor(int32_t payloadType) const;

    // Declared first so that it goes last.
    std::unique_ptr<RtpSession> rtp_;
    MediaSessionConfig config_;
    JitterBuffer jitter_;

    // Send side.
    mutable std::mutex sendMutex_;
    std::unique_ptr<AudioCodec> encoder_;
    std::vector<int16_t> sendBuffer_;
    std::vector<uint8_t> payload_;
    uint32_t timestamp_;
    bool marker_ = true;
    // The capture position just past the last positioned block, once one came.
    std::optional<uint64_t> captureEnd_;
    int32_t direction_ = 0;
    // Payload types taken as audio and as telephone events.
    std::bitset<128> audioTypes_;
    std::bitset<128> eventTypes_;
    DtmfGenerator generator_;
    std::vector<int16_t> toneBuffer_;
    std::deque<DtmfDigit> digits_;
    bool eventActive_ = false;
    uint32_t eventCode_ = 0;
    uint32_t eventTimestamp_ = 0;
    int32_t eventDurationMs_ = 0;
    int32_t eventGapMs_ = 0;
    int32_t endPacketsSent_ = 0;
    Clock::time_point eventStart_{};
    Clock::time_point lastEventSend_{};
    Clock::time_point nextEventAt_{};

    // DTMF side.
    mutable std::mutex dtmfMutex_;
    DtmfHandler dtmfHandler_;
    // The event being received: the timestamp of its current segment and of
    // its first (they differ only for an event longer than 0xFFFF units).
    bool rxSeen_ = false;
    uint32_t rxTimestamp_ = 0;
    uint32_t rxStart_ = 0;
    int32_t rxCode_ = -1;
    uint16_t rxLongest_ = 0;
    bool rxEnded_ = false;
    // Recently finished events and segments, by timestamp and code: their
    // late, repeated or reordered packets are ignored.
    struct FinishedEvent {
        uint32_t timestamp = 0;
        int32_t code = -1;
    };
    std::array<FinishedEvent, 16> rxFinished_{};
    size_t rxFinishedNext_ = 0;
    // The newest sequence number among the event packets received.
    bool rxSequenceSeen_ = false;
    uint16_t rxHighestSequence_ = 0;

    // Receive side.
    mutable std::mutex receiveMutex_;
    DtmfDetector detector_;
    bool inbandDetection_;
    std::unique_ptr<AudioCodec> decoder_;
    struct ExtraDecoder {
        int32_t payloadType;
        std::unique_ptr<AudioCodec> codec;
    };
    std::vector<ExtraDecoder> extraDecoders_;  // for receiveFormats
    std::deque<int16_t> playout_;
    std::vector<int16_t> decodeBuffer_;
    RtpPacket popped_;
    uint64_t playedSamples_ = 0;
    uint64_t starvedSamples_ = 0;

    // Written with both the send and the receive lock held.
    bool started_ = false;
};

} // namespace qvsip
