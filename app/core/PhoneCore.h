#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/CallLine.h"
#include "app/core/DialString.h"
#include "app/core/PhoneViewState.h"
#include "app/core/SipLog.h"
#include "app/platform/PhonePlatform.h"
#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"
#include "engine/flat/Softphone.h"

namespace velphone {

// Milliseconds since 1970-01-01 UTC from the system clock: the time stamp of
// every notice, call and call-log entry of the application core.
int64_t nowMs();

// The core's own copy of one engine event, with owned texts.
struct EngineEvent {
    int32_t type = 0;
    int32_t callId = -1;
    int32_t value1 = 0;
    int32_t value2 = 0;
    int32_t flags = 0;
    char digit = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    // IncomingCall: the call it takes the place of; -1 when none.
    int32_t replacesCallId = -1;
};

// The phone without its window: owns the engine handle, the data store and
// the two line slots; turns the user's actions into engine calls and the
// engine's events into line state, texts and notifications of its host.
// Thread: the host's UI thread for everything, except deliverEvent and
// engineCallback (any engine thread; they only post to the host) and the
// engine's start and shutdown, which run on the core's own worker thread.
// Owner: the host. Destroying it first lets the worker finish its queue (a
// queued shutdown completes), then destroys the engine and closes the SIP
// log; tasks it posted to the host do nothing once it is gone.
class PhoneCore {
public:
    using EngineFactory = SoftphoneHandle* (*)(SoftphoneCallback, void*);
    using Clock = std::function<int64_t()>;

    // The engine factory lets a test host run the core on a virtual audio device.
    PhoneCore(PhonePlatform& host, std::string dataFolder, EngineFactory createEngine = softphoneCreate);
    ~PhoneCore();
    PhoneCore(const PhoneCore&) = delete;
    PhoneCore& operator=(const PhoneCore&) = delete;

    // Lifecycle.
    void start(const Account& account);
    void exit();

    // Event road: any thread in, the UI thread out.
    void deliverEvent(int type, int callId, int value1, int value2, int flags, char digit, const char* text1,
                      const char* text2, const char* text3, int replacesCallId = -1);
    static void engineCallback(void* context, const SoftphoneEvent* event);
    void onEvent(const EngineEvent& event);

    // Line slots.
    // fromAccountServer: the call came through the account's own servers
    // (SoftphoneIncomingFromAccountServer). replacesCallId: the call whose
    // place it takes, -1 for a new call.
    void onIncomingCall(int callId, const std::string& remoteUri, const std::string& displayName,
                        bool fromAccountServer = false, int replacesCallId = -1);
    void onCallState(int callId, int state, int statusCode, const std::string& reason, const std::string& remoteUri);
    void logCall(const CallLine& line);
    void updateAttention();
    void tick();
    CallLine* findLine(int callId);
    int slotOf(int callId) const;

    // User actions.
    void callOrAnswer();
    void dial(const std::string& target);
    void pressDigit(char digit);
    void backspace();
    void clearDialString();
    void setDialString(const std::string& text);
    void hangUp();
    void toggleHold();
    void transfer();
    void toggleRecording();
    void callVoicemail();
    void toggleAudioTest();
    void setMicMuted(bool muted);
    void setSpeakerMuted(bool muted);
    void setMicLevel(int level);
    void selectLine(int line);
    void answerCall(int callId);
    void declineCall(int callId);

    // Texts and the view model.
    void showNotice(const std::string& text);
    std::string currentNotice() const;
    std::string statusLine() const;
    std::string lineStateText(const CallLine& line) const;
    PhoneViewState viewState() const;

    // SIP log file (SipLog.cpp).
    std::string sipLogPath() const;
    void rotateSipLog();
    void applySipLogSetting();
    // The once-a-minute size check of the tick.
    void checkSipLog();

    // What the host and tests read.
    const CallLine* line(int slot) const;
    int currentLineIndex() const { return currentLine; }
    const std::string& dialText() const { return dialString; }
    const std::string& dtmfText() const { return dtmfDigits; }
    bool inTransferMode() const { return transferMode; }
    int registrationState() const { return regState; }
    bool isRecording() const { return recording; }
    bool audioTestOn() const { return audioTest; }
    SoftphoneHandle* engineHandle() const { return engine; }
    // Replaces the system clock (tests).
    void setClock(Clock clock);

private:
    void runOnWorker(std::function<void()> task);
    void workerLoop();
    void stopWorker();
    static void startTask(PhoneCore* core, SoftphoneHandle* engine, const Account& account, bool restart,
                          uint64_t run, const std::shared_ptr<bool>& alive);
    void onStartResult(const Account& account, bool ok);
    void dropLines();
    // The call that replaces the one on the slot takes the slot over; the
    // replaced call is logged as it ended.
    void handOver(int slot);
    // Asks the engine to answer the ringing call of the line.
    void answer(CallLine& line);
    int64_t now() const;
    // A notice about the data files, which a later notice of the same
    // handler must not hide.
    void tellStore(const std::string& text);
    // The notice for `name` that cannot be read, naming with it the other
    // lists and settings that cannot be read either: one notice hides another.
    std::string unreadableText(const std::string& name) const;
    // Writes again each list whose last save did not reach the disk.
    void saveUnsavedLists();

    PhonePlatform* platform;

public:
    PhoneStore store;
    PhoneSettings settings;
    CallLog callLog;
    ContactList contacts;

private:
    SoftphoneHandle* engine = nullptr;

public:
    // The account the engine was last started with; null: not started.
    std::unique_ptr<Account> running;

private:
    int32_t regState = -1;
    int32_t regCode = 0;
    std::string regReason;
    std::unique_ptr<CallLine> lines[2];
    int32_t currentLine = 0;
    std::string dialString;
    std::string dtmfDigits;
    bool transferMode = false;
    std::string notice;
    int64_t noticeUntil = 0;
    bool micMuted = false;
    bool speakerMuted = false;
    bool recording = false;
    std::string recordingPath;
    bool audioTest = false;
    bool voicemailWaiting = false;
    int32_t voicemailNew = 0;
    std::string voicemailAccount;
    bool blinkOn = true;
    int32_t tickCount = 0;
    int32_t autoAnswerCallId = -1;
    int64_t autoAnswerAt = 0;
    bool alerting = false;
    // Notices about the data files the user was told of, and the last one.
    uint32_t storeTold = 0;
    std::string storeNotice;
    SipLogFile sipLog;

    // Engine runs: every start and every exit begins a new one on the UI
    // thread; the worker marks the engine with the run it starts, and each
    // event carries the mark it was raised under, so late reports of an
    // earlier run (its shutdown's Disconnecting) are told apart from the
    // current one's even though call ids start again from 1.
    uint64_t uiRun = 0;
    std::atomic<uint64_t> engineRun{0};
    Clock clock;

    std::thread worker;
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::shared_ptr<bool> alive;
};

} // namespace velphone
