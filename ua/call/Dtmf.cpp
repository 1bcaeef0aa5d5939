// DTMF of a call: digits sent as RFC 4733 events or in-band tones through the
// call's media session, or as INFO requests one at a time; digits received
// in INFO requests.
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "foundation/Logger.h"
#include "foundation/TextUtil.h"
#include "media/TelephoneEvent.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {

constexpr int kDigitMs = 100;
constexpr int kGapMs = 60;
constexpr int kInfoDurationMs = 160;

// A duration as written, or the default for a value that is no number or
// does not fit.
int durationOf(std::string_view text) {
    const auto value = toInt64(text);
    if (!value || *value < 0 || *value > INT32_MAX) return kInfoDurationMs;
    return static_cast<int>(*value);
}

struct InfoDigit {
    char digit = '\0';
    int durationMs = kInfoDurationMs;
};

// A Signal or a bare body: an event code 0..16 (some gateways write 10 and 11
// for * and #), else the first character of the text.
char digitOf(std::string_view text) {
    const auto event = toInt64(text);
    if (event && *event >= 0 && *event <= 16) return dtmfEventToDigit(static_cast<int>(*event));
    return text.empty() ? '\0' : text.front();
}

// "Signal=" and "Duration=" lines; the last non-empty Signal and the last
// Duration count.
InfoDigit parseDtmfRelay(std::string_view body) {
    InfoDigit found;
    for (std::string_view line : split(body, '\n')) {
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (iequals(name, "Signal")) {
            if (!value.empty()) found.digit = digitOf(value);
        } else if (iequals(name, "Duration")) {
            found.durationMs = durationOf(value);
        }
    }
    return found;
}

InfoDigit parseDtmf(std::string_view body) {
    InfoDigit found;
    found.digit = digitOf(trim(body));
    return found;
}

}  // namespace

bool UserAgent::Impl::sendDtmf(Call& call, const std::string& digits, DtmfMethod method) {
    if (call.state != CallState::Connected || digits.empty()) return false;
    for (char digit : digits) {
        if (dtmfDigitToEvent(digit) < 0) return false;
    }
    if (method == DtmfMethod::Auto) method = config.dtmfMethod;
    bool automatic = false;
    switch (method) {
        case DtmfMethod::Auto:
            if (call.media && call.media->telephoneEventPayloadType() >= 0) {
                return call.media->sendDtmf(digits, kDigitMs, kGapMs);
            }
            // RFC 3261 section 20.5: a peer whose Allow leaves INFO out would
            // refuse each digit; the tones reach it in the audio instead.
            if (takesNoInfo(call)) return call.media && call.media->sendInbandDtmf(digits, kDigitMs, kGapMs);
            automatic = true;
            break;
        case DtmfMethod::Rfc4733: return call.media && call.media->sendDtmf(digits, kDigitMs, kGapMs);
        case DtmfMethod::InBand: return call.media && call.media->sendInbandDtmf(digits, kDigitMs, kGapMs);
        default: break;
    }
    // Letters in upper case: some receivers read "a" as no digit.
    for (char digit : digits) {
        call.infoDigits.push_back({static_cast<char>(toupper(static_cast<unsigned char>(digit))), automatic});
    }
    if (!call.infoInFlight) sendNextInfoDigit(call.id);
    return true;
}

bool UserAgent::Impl::takesNoInfo(const Call& call) const {
    return call.infoRefused || (!call.peerAllow.empty() && !listContains(call.peerAllow, "INFO"));
}

void UserAgent::Impl::sendNextInfoDigit(int callId) {
    Call* call = findCall(callId);
    if (!call) return;
    if (call->infoDigits.empty() || call->state != CallState::Connected || !transactions) {
        call->infoInFlight = false;
        return;
    }
    const Call::QueuedDigit queued = call->infoDigits.front();
    const char digit = queued.digit;
    call->infoDigits.pop_front();
    call->infoInFlight = true;
    SipMessage info;
    newDialogRequest(info, *call, "INFO", ++call->localCSeq);
    info.setBody(std::string("Signal=") + digit + "\r\nDuration=160\r\n", "application/dtmf-relay");
    sendCallRequest(*call, std::move(info), [this, callId, queued](const SipMessage* response, uint32_t) {
        if (response && response->statusCode < 200) return;
        const char digit = queued.digit;
        // The digit is not sent again, but the loss is told.
        if (!response) {
            logUa(LogLevel::Warn, "call " + std::to_string(callId) + ": DTMF digit " + digit +
                                      " sent by INFO got no response");
        } else if (response->statusCode >= 300) {
            logUa(LogLevel::Warn, "call " + std::to_string(callId) + ": DTMF digit " + digit +
                                      " sent by INFO was refused (" + std::to_string(response->statusCode) + ")");
        }
        const int status = response ? response->statusCode : 408;
        if (Call* call = findCall(callId); call && queued.automatic && (status == 405 || status == 501)) {
            inbandAfterInfoRefused(*call, digit, status);
        }
        sendNextInfoDigit(callId);
    });
}

void UserAgent::Impl::inbandAfterInfoRefused(Call& call, char refused, int status) {
    call.infoRefused = true;
    // The refused digit and the automatic ones behind it go as tones, in
    // their order; later digits follow them there.
    std::string tones(1, refused);
    std::deque<Call::QueuedDigit> rest;
    for (const Call::QueuedDigit& queued : call.infoDigits) {
        if (queued.automatic) {
            tones.push_back(queued.digit);
        } else {
            rest.push_back(queued);
        }
    }
    call.infoDigits = std::move(rest);
    logUa(LogLevel::Info, "call " + std::to_string(call.id) + ": the peer takes no INFO (" + std::to_string(status) +
                              "), DTMF goes in-band");
    if (call.state != CallState::Connected || !call.media ||
        !call.media->sendInbandDtmf(tones, kDigitMs, kGapMs)) {
        logUa(LogLevel::Warn, "call " + std::to_string(call.id) + ": DTMF digits " + tones + " could not go in-band");
    }
}

void UserAgent::Impl::onInfo(const SipMessage& request, const std::string& txKey) {
    Call* call = findDialogCallOr481(request, txKey);
    if (!call) return;
    respond(txKey, request, 200, call->localTag);
    // Before the 2xx, a digit of a fork the call does not follow is nobody's
    // the user hears.
    const std::optional<NameAddr> from = request.from();
    if ((from ? tagParam(*from) : std::string()) != call->remoteTag) return;
    const std::string type = request.contentType();
    InfoDigit found;
    if (type == "application/dtmf-relay") {
        found = parseDtmfRelay(request.body);
    } else if (type == "application/dtmf") {
        found = parseDtmf(request.body);
    } else {
        return;
    }
    if (found.digit == '\0' || dtmfDigitToEvent(found.digit) < 0) return;
    const char digit = static_cast<char>(toupper(static_cast<unsigned char>(found.digit)));
    if (const auto current = listener) current->onDtmf(makeCallInfo(*call), digit, found.durationMs);
}

}  // namespace qvsip
