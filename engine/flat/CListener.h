#pragma once

#include "engine/core/SoftphoneListener.h"
#include "engine/flat/Softphone.h"

namespace qvsoftphone {

// Flattens each engine event into a SoftphoneEvent on its own stack, whose
// texts point straight into the event's arguments, and hands it to the host's
// callback (dropped when there is none).
// Thread: any; called on the thread that raised the event.
// Owner: shared by the handle and the engine. The handle pointer is read only
// for the push support of a registration event.
class CListener final : public SoftphoneListener {
public:
    CListener(SoftphoneCallback callback, void* context, SoftphoneHandle* handle)
        : callback_(callback), context_(context), handle_(handle) {}

    void onRegistrationState(RegistrationState state, int statusCode, const std::string& reason) override;
    void onIncomingCall(const CallInfo& call) override;
    void onCallState(const CallInfo& call, const std::string& reason) override;
    void onCallUpdated(const CallInfo& call) override;
    void onDtmf(const CallInfo& call, char digit) override;
    void onMessage(const MessageInfo& message) override;
    void onMessageResult(int messageId, int statusCode) override;
    void onPresence(const std::string& presentityUri, const PresenceStatus& status) override;
    void onTransferStatus(const CallInfo& call, int statusCode, bool final) override;
    void onAudioError(const std::string& message) override;
    void onAudioStarted(const std::string& deviceDescription) override;
    void onVoicemail(const MessageSummary& summary) override;
    void onRecording(const std::string& path, bool active, RecordingEnd end) override;

private:
    void deliver(const SoftphoneEvent& event) const;

    SoftphoneCallback callback_;
    void* context_;
    SoftphoneHandle* handle_;
};

} // namespace qvsoftphone
