#include "media/MediaSession.h"

#include "media/TelephoneEvent.h"

#include <algorithm>

// The RFC 4733 engine of MediaSession: the sender run by the RTP session's
// timer and the receiver of telephone-event packets.

namespace qvsip {

namespace {

constexpr int kEndPackets = 3;  // RFC 4733 section 2.5.1.4: the final packet is sent three times
constexpr auto kUpdateSpacing = std::chrono::milliseconds(50);
constexpr auto kEndSpacing = std::chrono::milliseconds(20);

} // namespace

bool MediaSession::sendDtmf(const std::string& digits, int durationMs, int gapMs) {
    std::lock_guard lock(sendMutex_);
    if (config_.telephoneEventPayloadType < 0 || !started_) return false;
    for (char c : digits)
        if (dtmfDigitToEvent(c) < 0) return false;
    const int32_t duration = std::clamp(durationMs, 40, 5000);
    const int32_t gap = std::max(gapMs, 40);
    for (char c : digits) digits_.push_back({c, duration, gap});
    return true;
}

void MediaSession::sendTelephoneEvent(bool marker, bool end, uint32_t duration) {
    // RFC 4733 section 2.3: event, E bit, reserved bit, volume, duration.
    const uint16_t wireDuration = static_cast<uint16_t>(std::min<uint32_t>(duration, 65535));
    const uint8_t payload[4] = {
        static_cast<uint8_t>(eventCode_),
        static_cast<uint8_t>((end ? 0x80 : 0x00) | (config_.telephoneEventVolume & 0x3F)),
        static_cast<uint8_t>(wireDuration >> 8),
        static_cast<uint8_t>(wireDuration & 0xFF),
    };
    rtp_->send(static_cast<uint8_t>(config_.telephoneEventPayloadType), payload, sizeof payload, eventTimestamp_,
               marker);
}

void MediaSession::onTimer(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(sendMutex_);
    if (!started_ || config_.telephoneEventPayloadType < 0 || !(direction_ == 0 || direction_ == 1)) return;

    if (!eventActive_) {
        if (digits_.empty() || now < nextEventAt_) return;
        const DtmfDigit digit = digits_.front();
        digits_.pop_front();
        eventActive_ = true;
        eventCode_ = static_cast<uint32_t>(dtmfDigitToEvent(digit.digit));
        eventTimestamp_ = timestamp_;
        eventDurationMs_ = digit.durationMs;
        eventGapMs_ = digit.gapMs;
        endPacketsSent_ = 0;
        eventStart_ = now;
        sendTelephoneEvent(true, false, static_cast<uint32_t>(config_.ptimeMs) * 8);
        lastEventSend_ = now;
        return;
    }

    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - eventStart_).count();
    if (elapsedMs < eventDurationMs_) {
        if (now - lastEventSend_ < kUpdateSpacing) return;
        sendTelephoneEvent(false, false, static_cast<uint32_t>(std::clamp<int64_t>(elapsedMs * 8, 0, 65535)));
        lastEventSend_ = now;
        return;
    }

    if (endPacketsSent_ > 0 && now - lastEventSend_ < kEndSpacing) return;
    sendTelephoneEvent(false, true, static_cast<uint32_t>(eventDurationMs_) * 8);
    lastEventSend_ = now;
    if (++endPacketsSent_ < kEndPackets) return;

    eventActive_ = false;
    // Audio resumes after the event's span so that the receiver's clock does
    // not run backwards (RFC 4733 section 2.5.1.2).
    const uint32_t resume =
        eventTimestamp_ + static_cast<uint32_t>(config_.ptimeMs + eventDurationMs_) * 8;
    if (static_cast<int32_t>(resume - timestamp_) > 0) timestamp_ = resume;
    marker_ = true;
    nextEventAt_ = now + std::chrono::milliseconds(eventGapMs_);
}

void MediaSession::receiveTelephoneEvent(const RtpPacket& packet) {
    if (packet.payload.size() < 4) return;
    const int code = packet.payload[0];
    const bool end = (packet.payload[1] & 0x80) != 0;
    const auto duration = static_cast<uint16_t>((packet.payload[2] << 8) | packet.payload[3]);

    struct Report {
        char digit;
        int durationMs;
    };
    Report reports[2];
    int count = 0;
    DtmfHandler handler;
    {
        std::lock_guard lock(dtmfMutex_);
        // RFC 4733 section 2.5: an event is its timestamp and its code; a
        // gateway that sends no audio between digits gives them one timestamp.
        const auto finished = [this](uint32_t timestamp, int32_t eventCode) {
            return std::any_of(rxFinished_.begin(), rxFinished_.end(), [&](const FinishedEvent& e) {
                return e.timestamp == timestamp && e.code == eventCode;
            });
        };
        const auto finish = [this](uint32_t timestamp, int32_t eventCode) {
            rxFinished_[rxFinishedNext_] = {timestamp, eventCode};
            rxFinishedNext_ = (rxFinishedNext_ + 1) % rxFinished_.size();
        };
        // Time from the event's first segment, in units of the event clock.
        const auto spanMs = [this](uint16_t segmentDuration) {
            return static_cast<int>((uint64_t{rxTimestamp_ - rxStart_} + segmentDuration) / 8);
        };

        const bool newest =
            !rxSequenceSeen_ || static_cast<int16_t>(static_cast<uint16_t>(packet.sequence - rxHighestSequence_)) > 0;
        if (newest) {
            rxHighestSequence_ = packet.sequence;
            rxSequenceSeen_ = true;
        }
        // Packets of an event already over (its repeated end packets, or
        // packets overtaken by the next event's) are ignored (section 2.5.2.2).
        // The same key pressed again under that one timestamp is not one of
        // them: its first packet is marked and sent after every one seen.
        const bool sameEvent = rxSeen_ && packet.timestamp == rxTimestamp_ && code == rxCode_;
        const bool current = sameEvent && !rxEnded_;
        const bool over = !current && finished(packet.timestamp, code);
        const bool pressedAgain = over && packet.marker && !end && newest;
        if (over && !pressedAgain) return;
        if (pressedAgain || !sameEvent) {
            if (rxSeen_ && !rxEnded_ && code == rxCode_ && packet.timestamp - rxTimestamp_ == 0xFFFF) {
                // The next segment of an event longer than the duration field
                // holds (section 2.5.1.3): the same key press, reported once.
                finish(rxTimestamp_, rxCode_);
            } else {
                // A new event; one whose end packets were all lost is reported now.
                if (rxSeen_ && !rxEnded_) {
                    if (rxCode_ >= 0 && rxCode_ <= kFlashEvent)
                        reports[count++] = {dtmfEventToDigit(rxCode_), spanMs(rxLongest_)};
                    finish(rxTimestamp_, rxCode_);
                }
                rxStart_ = packet.timestamp;
            }
            rxSeen_ = true;
            rxTimestamp_ = packet.timestamp;
            rxCode_ = code;
            rxLongest_ = 0;
            rxEnded_ = false;
        }
        rxLongest_ = std::max(rxLongest_, duration);
        if (end && !rxEnded_) {
            rxEnded_ = true;
            finish(rxTimestamp_, rxCode_);
            if (code <= kFlashEvent) reports[count++] = {dtmfEventToDigit(code), spanMs(duration)};
        }
        if (count > 0) handler = dtmfHandler_;
    }
    if (handler)
        for (int i = 0; i < count; ++i) handler(reports[i].digit, reports[i].durationMs);
}

} // namespace qvsip
