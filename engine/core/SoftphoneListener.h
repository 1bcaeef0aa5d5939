#pragma once

#include <string>

#include "engine/recording/RecordingEnd.h"
#include "ua/UserAgentTypes.h"

namespace qvsoftphone {

using qvsip::CallInfo;
using qvsip::MessageInfo;
using qvsip::MessageSummary;
using qvsip::PresenceStatus;
using qvsip::RegistrationState;

// Everything the engine tells its host, one operation per kind of event; a
// host overrides what it needs.
// Thread: events arrive on the thread that raised them: the user agent's loop
// (registration, calls, DTMF, messages, presence, transfers), the engine's
// audio control thread (audio started or failed), an audio device thread (a
// device error) or the thread that started or stopped a recording. Several
// may arrive at once; the engine holds none of its locks while calling.
// Owner: shared (std::shared_ptr) by the host and the engine.
class SoftphoneListener {
public:
    virtual ~SoftphoneListener() = default;
    virtual void onRegistrationState(RegistrationState state, int statusCode, const std::string& reason) {}
    virtual void onIncomingCall(const CallInfo& call) {}
    virtual void onCallState(const CallInfo& call, const std::string& reason) {}
    virtual void onCallUpdated(const CallInfo& call) {}
    virtual void onDtmf(const CallInfo& call, char digit) {}
    virtual void onMessage(const MessageInfo& message) {}
    virtual void onMessageResult(int messageId, int statusCode) {}
    virtual void onPresence(const std::string& presentityUri, const PresenceStatus& status) {}
    virtual void onTransferStatus(const CallInfo& call, int statusCode, bool final) {}
    virtual void onAudioError(const std::string& message) {}
    virtual void onAudioStarted(const std::string& deviceDescription) {}
    virtual void onVoicemail(const MessageSummary& summary) {}
    // end tells why a recording ended (active false); Stopped when it started.
    virtual void onRecording(const std::string& path, bool active, RecordingEnd end) {}
};

} // namespace qvsoftphone
