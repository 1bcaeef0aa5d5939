#include "media/MediaSession.h"

#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SocketAddress.h"
#include "media/CodecRegistry.h"

#include <algorithm>
#include <utility>

namespace qvsip {

namespace {

bool sends(int32_t direction) { return direction == 0 || direction == 1; }
bool plays(int32_t direction) { return direction == 0 || direction == 2; }

} // namespace

MediaSession::MediaSession(MediaSessionConfig config, std::unique_ptr<RtpSession> rtp)
    : rtp_(std::move(rtp)), config_(std::move(config)), jitter_(config_.jitterMinPackets, config_.jitterMaxPackets),
      timestamp_(random32()), generator_(config_.toneLevelDb), inbandDetection_(config_.inbandDtmfDetection) {
    applyReceiveFormats();
    detector_.onDigit = [this](char digit, int durationMs) {
        DtmfHandler handler;
        {
            std::lock_guard lock(dtmfMutex_);
            handler = dtmfHandler_;
        }
        if (handler) handler(digit, durationMs);
    };
}

MediaSession::~MediaSession() { stop(); }

bool MediaSession::start() {
    {
        std::unique_lock sendLock(sendMutex_, std::defer_lock);
        std::unique_lock receiveLock(receiveMutex_, std::defer_lock);
        std::lock(sendLock, receiveLock);
        if (started_) return true;

        auto encoder = CodecRegistry::instance().create(config_.codecName);
        auto decoder = CodecRegistry::instance().create(config_.codecName);
        if (!encoder || !decoder) {
            sendLock.unlock();
            receiveLock.unlock();
            auto& log = Logger::instance();
            if (log.shouldLog(LogLevel::Error))
                log.write(LogLevel::Error, "Media", "codec not available: " + config_.codecName);
            return false;
        }
        // A packet holds whole codec frames; anything else falls back to two.
        const int32_t frameMs = encoder->info().frameMs;
        if (frameMs > 0 && (config_.ptimeMs < frameMs || config_.ptimeMs % frameMs != 0))
            config_.ptimeMs = 2 * frameMs;
        encoder_ = std::move(encoder);
        decoder_ = std::move(decoder);
        applyReceiveFormats();
        started_ = true;
    }

    rtp_->setPacketHandler([this](const RtpPacket& packet) { onRtpPacket(packet); });
    rtp_->setTimerHandler([this](std::chrono::steady_clock::time_point now) { onTimer(now); });
    if (!rtp_->start()) {
        std::scoped_lock lock(sendMutex_, receiveMutex_);
        started_ = false;
        return false;
    }

    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Info)) {
        std::string line = "media started codec=" + config_.codecName + " pt=" + std::to_string(config_.payloadType) +
                           " ptime=" + std::to_string(config_.ptimeMs) + " local port " +
                           std::to_string(rtp_->localPort());
        if (rtp_->isSrtpActive()) line += " SRTP";
        if (config_.telephoneEventPayloadType >= 0)
            line += " dtmf-pt=" + std::to_string(config_.telephoneEventPayloadType);
        log.write(LogLevel::Info, "Media", line);
    }
    return true;
}

void MediaSession::stop() {
    {
        std::scoped_lock lock(sendMutex_, receiveMutex_);
        if (!started_) return;
        started_ = false;
    }
    // Stopping waits for the worker's current cycle, so no handler runs after.
    rtp_->stop();
    rtp_->setPacketHandler({});
    rtp_->setTimerHandler({});
}

void MediaSession::writeAudio(const int16_t* pcm, size_t n) {
    std::lock_guard lock(sendMutex_);
    if (!started_ || !encoder_ || n == 0) return;
    encodeAndSend(pcm, n);
}

void MediaSession::writeAudio(const int16_t* pcm, size_t n, uint64_t position) {
    std::lock_guard lock(sendMutex_);
    if (!started_ || !encoder_ || n == 0) return;
    if (captureEnd_ && position > *captureEnd_) {
        // The timestamp stays the sampling instant (RFC 3550 section 5.1), so
        // the far end can tell audio from before the gap as too old to play.
        const AudioCodecInfo& info = encoder_->info();
        const uint64_t samples = position - *captureEnd_ + sendBuffer_.size();
        timestamp_ += static_cast<uint32_t>(samples * static_cast<uint64_t>(info.clockRate) /
                                            static_cast<uint64_t>(std::max(info.sampleRate, 1)));
        sendBuffer_.clear();
        // The first packet after a time without any (RFC 3551 section 4.1).
        marker_ = true;
    }
    captureEnd_ = position + n;
    encodeAndSend(pcm, n);
}

void MediaSession::encodeAndSend(const int16_t* pcm, size_t n) {
    const int16_t* samples = pcm;
    if (generator_.busy()) {
        // Tones and their gaps replace the microphone at the start of the
        // block; the microphone continues once the queue is empty.
        toneBuffer_.assign(pcm, pcm + n);
        const size_t k = generator_.render(toneBuffer_.data(), n);
        std::copy(pcm + k, pcm + n, toneBuffer_.begin() + static_cast<std::ptrdiff_t>(k));
        samples = toneBuffer_.data();
    }

    const AudioCodecInfo& info = encoder_->info();
    const size_t samplesPerPacket = static_cast<size_t>(info.sampleRate / 1000) * static_cast<size_t>(config_.ptimeMs);
    const uint32_t unitsPerPacket = static_cast<uint32_t>(info.clockRate / 1000) * static_cast<uint32_t>(config_.ptimeMs);
    if (samplesPerPacket == 0) return;

    sendBuffer_.insert(sendBuffer_.end(), samples, samples + n);
    const bool allowed = sends(direction_) && !eventActive_;
    size_t consumed = 0;
    while (sendBuffer_.size() - consumed >= samplesPerPacket) {
        if (allowed) {
            payload_.clear();
            if (encoder_->encode(sendBuffer_.data() + consumed, samplesPerPacket, payload_) && !payload_.empty()) {
                rtp_->send(static_cast<uint8_t>(config_.payloadType), payload_.data(), payload_.size(), timestamp_,
                           marker_);
                marker_ = false;
            }
        }
        // The clock runs on through hold and telephone events (RFC 3550 section 5.1).
        timestamp_ += unitsPerPacket;
        consumed += samplesPerPacket;
    }
    sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

size_t MediaSession::readAudio(int16_t* out, size_t n) {
    std::lock_guard lock(receiveMutex_);
    size_t decoded = 0;
    const bool playing = started_ && decoder_ && plays(direction_);
    if (playing) {
        const size_t concealSamples =
            static_cast<size_t>(decoder_->info().sampleRate / 1000) * static_cast<size_t>(config_.ptimeMs);
        // The buffer learns the playout's time: this read's n samples, once.
        size_t elapsed = n;
        while (playout_.size() < n) {
            const int result = jitter_.pop(popped_, std::exchange(elapsed, 0), concealSamples);
            if (result == JitterBuffer::Nothing) break;
            decodeBuffer_.clear();
            const AudioCodec* codec = result == JitterBuffer::Packet ? decoderFor(popped_.payloadType) : nullptr;
            if (codec && codec->decode(popped_.payload.data(), popped_.payload.size(), decodeBuffer_)) {
                decoded += decodeBuffer_.size();
            } else {
                decodeBuffer_.clear();
                decoder_->conceal(concealSamples, decodeBuffer_);
                starvedSamples_ += decodeBuffer_.size();
            }
            playout_.insert(playout_.end(), decodeBuffer_.begin(), decodeBuffer_.end());
        }
    }

    const size_t take = std::min(n, playout_.size());
    std::copy_n(playout_.begin(), take, out);
    playout_.erase(playout_.begin(), playout_.begin() + static_cast<std::ptrdiff_t>(take));
    std::fill(out + take, out + n, int16_t{0});
    playedSamples_ += n;
    if (playing) starvedSamples_ += n - take;

    if (inbandDetection_ && started_) detector_.feed(out, n);
    return std::min(n, decoded);
}

bool MediaSession::sendInbandDtmf(const std::string& digits, int durationMs, int gapMs) {
    std::lock_guard lock(sendMutex_);
    if (!started_ || !encoder_ || encoder_->info().sampleRate != 8000) return false;
    return generator_.enqueue(digits, std::max(durationMs, 40), std::max(gapMs, 40));
}

void MediaSession::setDirection(int direction) {
    std::scoped_lock lock(sendMutex_, receiveMutex_);
    direction_ = direction;
    if (direction != 0 && direction != 2) {
        jitter_.reset();
        playout_.clear();
    }
}

void MediaSession::setDtmfHandler(DtmfHandler handler) {
    std::lock_guard lock(dtmfMutex_);
    dtmfHandler_.swap(handler);
}

void MediaSession::setInbandDtmfDetection(bool enable) {
    std::lock_guard lock(receiveMutex_);
    if (enable && !inbandDetection_) detector_.reset();
    inbandDetection_ = enable;
}

void MediaSession::setRemoteAddress(const SocketAddress& rtp, std::optional<SocketAddress> rtcp) {
    rtp_->setRemoteAddress(rtp, rtcp);
}

PlayoutCounts MediaSession::playoutCounts() const {
    const JitterBufferStats jitter = jitter_.stats();
    std::lock_guard lock(receiveMutex_);
    return {playedSamples_, starvedSamples_, jitter.lost + jitter.late + jitter.overflow};
}

int MediaSession::direction() const {
    std::lock_guard lock(sendMutex_);
    return direction_;
}

bool MediaSession::isStarted() const {
    std::lock_guard lock(sendMutex_);
    return started_;
}

bool MediaSession::inbandDtmfDetection() const {
    std::lock_guard lock(receiveMutex_);
    return inbandDetection_;
}

int MediaSession::telephoneEventPayloadType() const {
    std::lock_guard lock(sendMutex_);
    return config_.telephoneEventPayloadType;
}

int MediaSession::payloadType() const {
    std::lock_guard lock(sendMutex_);
    return config_.payloadType;
}

std::string MediaSession::codecName() const {
    std::lock_guard lock(sendMutex_);
    return config_.codecName;
}

bool MediaSession::setCodec(const std::string& codecName, int32_t payloadType, int32_t ptimeMs,
                            int32_t telephoneEventPayloadType) {
    std::scoped_lock lock(sendMutex_, receiveMutex_);
    const bool sameCodec = config_.codecName == codecName;
    if (sameCodec && config_.payloadType == payloadType && config_.ptimeMs == ptimeMs &&
        config_.telephoneEventPayloadType == telephoneEventPayloadType)
        return true;

    std::unique_ptr<AudioCodec> encoder;
    std::unique_ptr<AudioCodec> decoder;
    if (!sameCodec && started_) {
        encoder = CodecRegistry::instance().create(codecName);
        decoder = CodecRegistry::instance().create(codecName);
        if (!encoder || !decoder) return false;
    }
    config_.codecName = codecName;
    config_.payloadType = payloadType;
    config_.ptimeMs = ptimeMs;
    config_.telephoneEventPayloadType = telephoneEventPayloadType;
    if (encoder) {
        encoder_ = std::move(encoder);
        decoder_ = std::move(decoder);
        // Audio gathered or decoded for the old codec may be at another rate.
        sendBuffer_.clear();
        playout_.clear();
    }
    if (encoder_) {
        const int32_t frameMs = encoder_->info().frameMs;
        if (frameMs > 0 && (config_.ptimeMs < frameMs || config_.ptimeMs % frameMs != 0))
            config_.ptimeMs = 2 * frameMs;
    }
    applyReceiveFormats();
    // Packets of the old type still queued would now be decoded wrongly.
    jitter_.reset();
    marker_ = true;
    return true;
}

void MediaSession::setReceiveFormats(std::vector<ReceiveFormat> formats,
                                     std::vector<int32_t> telephoneEventPayloadTypes) {
    std::scoped_lock lock(sendMutex_, receiveMutex_);
    if (config_.receiveFormats == formats &&
        config_.receiveTelephoneEventPayloadTypes == telephoneEventPayloadTypes)
        return;
    config_.receiveFormats = std::move(formats);
    config_.receiveTelephoneEventPayloadTypes = std::move(telephoneEventPayloadTypes);
    applyReceiveFormats();
}

void MediaSession::applyReceiveFormats() {
    const auto mark = [](std::bitset<128>& set, int32_t payloadType) {
        if (payloadType >= 0 && payloadType < 128) set.set(static_cast<size_t>(payloadType));
    };
    eventTypes_.reset();
    audioTypes_.reset();
    mark(eventTypes_, config_.telephoneEventPayloadType);
    if (config_.telephoneEventPayloadType >= 0) {
        for (int32_t payloadType : config_.receiveTelephoneEventPayloadTypes) mark(eventTypes_, payloadType);
    }
    mark(audioTypes_, config_.payloadType);
    extraDecoders_.clear();
    for (const auto& format : config_.receiveFormats) {
        if (!decoder_ || format.payloadType < 0 || format.payloadType >= 128) continue;
        const auto type = static_cast<size_t>(format.payloadType);
        if (eventTypes_.test(type) || audioTypes_.test(type)) continue;
        auto codec = CodecRegistry::instance().create(format.codecName);
        // Playout runs at one rate.
        if (!codec || codec->info().sampleRate != decoder_->info().sampleRate) continue;
        audioTypes_.set(type);
        extraDecoders_.push_back({format.payloadType, std::move(codec)});
    }
}

const AudioCodec* MediaSession::decoderFor(int32_t payloadType) const {
    if (payloadType == config_.payloadType) return decoder_.get();
    for (const auto& extra : extraDecoders_) {
        if (extra.payloadType == payloadType) return extra.codec.get();
    }
    return nullptr;
}

int MediaSession::sampleRate() const {
    std::lock_guard lock(sendMutex_);
    return encoder_ ? encoder_->info().sampleRate : 8000;
}

void MediaSession::onRtpPacket(const RtpPacket& packet) {
    int32_t direction;
    bool audio;
    bool event;
    uint64_t resets;
    {
        // A re-negotiation may change the payload types while packets arrive.
        std::lock_guard lock(sendMutex_);
        direction = direction_;
        audio = audioTypes_.test(packet.payloadType & 0x7F);
        event = eventTypes_.test(packet.payloadType & 0x7F);
        // A direction change that empties the buffer after this read also
        // turns this packet away: audio from before a hold is never played
        // after it.
        resets = jitter_.resets();
    }
    if (event) {
        receiveTelephoneEvent(packet);
        return;
    }
    if (!audio) return;
    if (!plays(direction)) return;
    jitter_.push(packet, resets);
}

} // namespace qvsip
