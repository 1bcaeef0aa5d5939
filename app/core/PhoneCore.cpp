#include "app/core/PhoneCore.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velphone {

namespace {

// Engine events that speak of one run's calls or registration; a late one
// from an earlier run must not touch the lines or the status of the current.
bool belongsToRun(int type) {
    switch (type) {
    case SoftphoneEventRegistration:
    case SoftphoneEventIncomingCall:
    case SoftphoneEventCallState:
    case SoftphoneEventCallUpdated:
    case SoftphoneEventDtmf:
    case SoftphoneEventTransfer:
        return true;
    default:
        return false;
    }
}

constexpr const char* kStarting = "Starting...";
constexpr const char* kRestarting = "Restarting with the new account...";
constexpr const char* kNoEngine = "Start failed: the phone engine could not be created";

const char* textOrNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PhoneCore::PhoneCore(PhonePlatform& host, std::string dataFolder, EngineFactory createEngine)
    : platform(&host),
      store(dataFolder),
      settings(store.loadSettings()),
      callLog(&store),
      contacts(&store),
      sipLog(dataFolder),
      alive(std::make_shared<bool>(true)) {
    store.unreadableRefused = [this](const std::string& name) { tellStore(unreadableText(name)); };
    // A failed save of the account is told by its caller (saveNotice); it is
    // not written again by itself.
    store.saveFailed = [this](const std::string& name) {
        if (name != kAccountFile) tellStore(unsavedNotice(name));
    };
    store.savedAgain = [this](const std::string& name) {
        if (name != kAccountFile) tellStore(savedNotice(name));
    };
    // Settings read only now take effect as those read at start do.
    store.readAgain = [this](const std::string& name) {
        if (name != kSettingsFile) return;
        softphoneSetMicGain(engine, static_cast<float>(settings.micLevel) / 50.0f);
        if (settings.logToFile != sipLog.isOpen()) applySipLogSetting();
        platform->stateChanged();
    };
    engine = createEngine(&PhoneCore::engineCallback, this);
    softphoneSetMicGain(engine, static_cast<float>(settings.micLevel) / 50.0f);
    applySipLogSetting();
    // What loaded in place of a file that could not be read is empty or the
    // defaults: an empty book must not pass for lost contacts. The host
    // cannot be called back yet; it shows the notice when it first paints.
    for (const char* name : {kSettingsFile, kCallLogFile, kContactsFile}) {
        if (store.unreadable(name)) {
            storeNotice = unreadableText(name);
            showNotice(storeNotice);
            break;
        }
    }
    try {
        worker = std::thread([this] { workerLoop(); });
    } catch (...) {
        // No core without its worker: undo what the destructor would.
        softphoneDestroy(engine);
        sipLog.close();
        throw;
    }
}

PhoneCore::~PhoneCore() {
    // A shutdown queued by exit() completes before the engine goes.
    stopWorker();
    softphoneDestroy(engine);
    engine = nullptr;
    sipLog.close();
    *alive = false;
    alive.reset();
}

void PhoneCore::setClock(Clock replacement) {
    clock = std::move(replacement);
}

int64_t PhoneCore::now() const {
    return clock ? clock() : nowMs();
}

void PhoneCore::tellStore(const std::string& text) {
    const uint32_t told = ++storeTold;
    storeNotice = text;
    showNotice(text);
    platform->stateChanged();
    // A call that ends saves the call log and then shows "Call ended": back
    // after the handler, this notice keeps its time unless a newer one of the
    // store replaced it.
    platform->post([this, text, told, until = noticeUntil, token = alive] {
        if (!*token || told != storeTold || notice == text || now() >= until) return;
        notice = text;
        noticeUntil = until;
        platform->stateChanged();
    });
}

std::string PhoneCore::unreadableText(const std::string& name) const {
    std::vector<std::string> names;
    bool named = false;
    for (const char* file : {kSettingsFile, kCallLogFile, kContactsFile}) {
        if (!store.unreadable(file)) continue;
        names.push_back(file);
        named = named || name == file;
    }
    return named ? unreadableNotice(names) : unreadableNotice(name);
}

void PhoneCore::saveUnsavedLists() {
    if (store.unsaved(kCallLogFile)) callLog.save();
    if (store.unsaved(kContactsFile)) contacts.save();
}

const CallLine* PhoneCore::line(int slot) const {
    return slot == 0 || slot == 1 ? lines[slot].get() : nullptr;
}

// ---- Lifecycle -------------------------------------------------------------

void PhoneCore::start(const Account& account) {
    const uint32_t toldBefore = storeTold;
    const SaveResult saved = store.saveAccount(account);
    settings.phoneOn = true;
    store.saveSettings(settings);
    // The account is not written again by itself, unlike the settings that
    // fail with it on a full disk: its lost save is the one to tell. An
    // unreadable account file has its own notice already.
    if (saved == SaveResult::Failed && !store.unreadable(kAccountFile)) tellStore(saveNotice(saved));
    // A data file that cannot be read or saved is told of once: no later
    // notice may hide it, also not one told before (at construction).
    const bool toldNow = storeTold != toldBefore || (!storeNotice.empty() && currentNotice() == storeNotice);
    const std::string saveText = toldNow ? notice : saveNotice(saved);
    if (running && accountsEqual(*running, account)) {
        if (saved != SaveResult::Saved || toldNow) {
            showNotice(saveText);
            platform->stateChanged();
        }
        return;
    }
    if (!engine) {
        // Without an engine every start would fail and blame the account.
        showNotice(kNoEngine);
        platform->stateChanged();
        return;
    }
    const bool restart = running != nullptr;
    running = std::make_unique<Account>(account);
    regState = -1;
    voicemailWaiting = false;
    voicemailNew = 0;
    ++uiRun;
    dropLines();
    updateAttention();
    // A password that could not be protected matters more than the progress.
    showNotice(saved != SaveResult::Saved || toldNow ? saveText : restart ? kRestarting : kStarting);
    runOnWorker([core = this, handle = engine, copy = account, restart, run = uiRun, token = alive] {
        startTask(core, handle, copy, restart, run, token);
    });
    platform->stateChanged();
}

void PhoneCore::startTask(PhoneCore* core, SoftphoneHandle* handle, const Account& account, bool restart,
                          uint64_t run, const std::shared_ptr<bool>& token) {
    if (restart) softphoneShutdown(handle);
    // Events raised from here on belong to the run being started.
    core->engineRun.store(run);

    SoftphoneStartConfig config{};
    config.user = account.user.c_str();
    config.password = account.password.c_str();
    config.authUser = account.authUser.c_str();
    config.domain = account.domain.c_str();
    config.proxy = account.proxy.c_str();
    config.displayName = nullptr;
    config.transport = account.transport.empty() || account.transport == "auto" ? nullptr : account.transport.c_str();
    config.stunServer = textOrNull(account.stun);
    config.tlsOption = nullptr;
    config.logFile = nullptr;
    config.userAgent = "Velmora Phone";
    config.port = 0;
    config.registration = account.domain.empty() ? 0 : 1;
    config.srtpMode = 1;
    config.autoAnswer = 0;
    config.audioOption = 0;
    config.logLevel = 1;
    const bool ok = softphoneStart(handle, &config) == 1;

    core->platform->post([core, account, ok, token] {
        if (*token) core->onStartResult(account, ok);
    });
}

void PhoneCore::onStartResult(const Account& account, bool ok) {
    if (!ok) {
        if (running && accountsEqual(*running, account)) {
            running.reset();
            showNotice("Start failed: check the account (Options)");
        }
    } else if (notice == kStarting || notice == kRestarting) {
        // Only the progress ends here: a notice about the saved account stays.
        notice.clear();
        noticeUntil = 0;
    }
    platform->stateChanged();
}

void PhoneCore::exit() {
    settings.phoneOn = false;
    store.saveSettings(settings);
    // The last chance of this run for a list whose save failed.
    saveUnsavedLists();
    if (!running) return;
    running.reset();
    ++uiRun;
    dropLines();
    if (recording) softphoneStopRecording(engine);
    if (audioTest) {
        audioTest = false;
        softphoneAudioTest(engine, 0, 300);
        showNotice("Audio test off");
        platform->stateChanged();
    }
    runOnWorker([handle = engine] { softphoneShutdown(handle); });
    updateAttention();
    platform->stateChanged();
}

void PhoneCore::dropLines() {
    for (auto& slot : lines) {
        if (!slot) continue;
        logCall(*slot);
        slot.reset();
    }
}

// ---- Event road ------------------------------------------------------------

void PhoneCore::engineCallback(void* context, const SoftphoneEvent* event) {
    if (!context || !event) return;
    static_cast<PhoneCore*>(context)->deliverEvent(event->type, event->callId, event->value1, event->value2,
                                                   event->flags, event->digit, event->text1, event->text2,
                                                   event->text3, event->replacesCallId);
}

void PhoneCore::deliverEvent(int type, int callId, int value1, int value2, int flags, char digit, const char* text1,
                             const char* text2, const char* text3, int replacesCallId) {
    EngineEvent event;
    event.type = type;
    event.callId = callId;
    event.value1 = value1;
    event.value2 = value2;
    event.flags = flags;
    event.digit = digit;
    event.text1 = text1 ? text1 : "";
    event.text2 = text2 ? text2 : "";
    event.text3 = text3 ? text3 : "";
    event.replacesCallId = replacesCallId;
    const uint64_t run = engineRun.load();
    platform->post([core = this, event = std::move(event), run, token = alive] {
        if (!*token) return;
        if (run != core->uiRun && belongsToRun(event.type)) {
            // Still redraw: every event ends with a refresh.
            core->updateAttention();
            core->platform->stateChanged();
            return;
        }
        core->onEvent(event);
    });
}

// ---- Worker ----------------------------------------------------------------

void PhoneCore::runOnWorker(std::function<void()> task) {
    {
        std::lock_guard lock(queueMutex);
        if (stopping) return;
        tasks.push_back(std::move(task));
    }
    queueCv.notify_one();
}

void PhoneCore::workerLoop() {
    std::unique_lock lock(queueMutex);
    for (;;) {
        queueCv.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void PhoneCore::stopWorker() {
    {
        std::lock_guard lock(queueMutex);
        stopping = true;
    }
    queueCv.notify_all();
    if (worker.joinable()) worker.join();
}

} // namespace velphone
