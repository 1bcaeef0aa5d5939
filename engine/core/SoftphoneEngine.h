#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/AudioDevice.h"
#include "engine/core/SoftphoneConfig.h"
#include "engine/core/SoftphoneListener.h"
#include "ua/UserAgentTypes.h"

namespace qvsip {
class UserAgent;
}

namespace qvsoftphone {

using qvsip::PushParams;
using qvsip::PushSupport;

// The softphone engine: one user agent per run with one account line, the
// current call joined to the audio device, call-progress tones, the echo test,
// call recording, and every event delivered to one SoftphoneListener.
// Thread: any. start and shutdown are serialised against each other; call
// operations block while the user agent's loop runs them. Lifecycle calls
// (start, shutdown, destruction through the flat interface) made on one of the
// engine's own threads, that is from inside one of its events, are refused;
// shutdownLater is the shutdown such a caller may ask for.
// Owner: the flat interface's handle. Destroying it shuts the run down (3000 ms
// un-REGISTER wait) and joins the audio control thread.
class SoftphoneEngine {
public:
    class Impl;

    // A null device lets the engine make the platform's default device when
    // audio is first wanted. Starts the audio control thread.
    explicit SoftphoneEngine(std::unique_ptr<AudioDevice> device = nullptr);
    ~SoftphoneEngine();

    SoftphoneEngine(const SoftphoneEngine&) = delete;
    SoftphoneEngine& operator=(const SoftphoneEngine&) = delete;

    // Shuts a previous run down, then starts the user agent and adds the line.
    // False when the user agent could not start, or when called from one of
    // the engine's own threads.
    bool start(const SoftphoneConfig& config);
    // Ends the run: stops a recording, un-registers (waiting at most
    // timeoutMs for the answer), stops the user agent and reports every call
    // it still knew as Terminated. False only when refused (called from one
    // of the engine's own threads).
    bool shutdown(int timeoutMs);
    // Shutdown for a caller inside one of the engine's events, where it is
    // refused: the run is shut down on a thread of its own, which waits for
    // the event where the run's end needs it. Nothing when that run has
    // ended, or another has begun, by then; nothing more while one is due.
    void shutdownLater(int timeoutMs);
    bool isStarted() const;
    // True on one of the engine's own threads, inside one of its events,
    // where the engine cannot be destroyed.
    bool onOwnThread() const;

    // Call ids are the user agent's; -1 stands for the current call or the
    // ringing incoming call as each operation says.
    int makeCall(const std::string& target);
    bool answerCall(int callId);
    bool hangupCall(int callId);
    bool rejectCall(int callId, int status);
    bool holdCall(int callId);
    bool resumeCall(int callId);
    bool transferCall(const std::string& target, int callId);
    bool transferCallAttended(int callId, int otherCallId);
    bool sendDtmf(const std::string& digits, int callId);
    int currentCall() const;
    std::vector<CallInfo> calls() const;

    int sendMessage(const std::string& to, const std::string& text);
    bool setPresence(bool open, const std::string& note, const std::string& activity);
    int subscribePresence(const std::string& target);
    bool setPush(const PushParams& params);
    bool reRegister();
    PushSupport pushSupport() const;
    RegistrationState registrationState() const;
    MessageSummary voicemail() const;

    void setListener(std::shared_ptr<SoftphoneListener> listener);

    // Audio settings; they survive shutdown and restart.
    void setMicGain(float gain);
    float micGain() const;
    void setMicMuted(bool muted);
    bool micMuted() const;
    void setSpeakerMuted(bool muted);
    bool speakerMuted() const;
    void setAudioEnabled(bool enabled);
    std::string audioDeviceDescription() const;

    // The echo test plays the microphone back after delayMs (0 .. the
    // longest delay the test buffer holds); false, changing nothing, for a
    // longer delay. Needs no started engine.
    bool startAudioTest(int delayMs);
    void stopAudioTest();

    // Records the current call's audio (both directions summed) to a new WAV
    // file at the UTF-8 path; false without a started engine, without calls or
    // when the file cannot be created.
    bool startRecording(const std::string& path);
    void stopRecording();
    bool isRecording() const;

    // The engine state, for tests that drive it as the user agent would.
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    bool shutdownLocked(int timeoutMs);
    void joinShutdownLater();

    std::shared_ptr<Impl> impl_;
    std::unique_ptr<qvsip::UserAgent> userAgent_;
    std::mutex lifecycleMutex_;
    // Counts the runs begun, so a later shutdown ends only its own run.
    std::atomic<uint64_t> run_{0};

    std::mutex laterMutex_;
    std::thread later_;
    bool laterDue_ = false;
    bool closing_ = false;  // the destructor ends the run itself
};

} // namespace qvsoftphone
