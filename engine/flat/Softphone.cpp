#include "engine/flat/Softphone.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/VirtualAudioDevice.h"
#include "engine/core/EngineLog.h"
#include "engine/flat/CListener.h"
#include "engine/flat/SoftphoneHandle.h"
#include "engine/flat/WideText.h"
#include "foundation/Logger.h"
#include "sip/TransportKind.h"

using qvsoftphone::SoftphoneConfig;
using qvsoftphone::SoftphoneEngine;

namespace {

constexpr const char* kVersion = "5.0.0";
// This build carries no TLS engine, so the TLS transport never starts.
constexpr bool kTlsAvailable = false;

std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

// The wall of the interface: nothing thrown inside reaches the host, which
// gets the operation's failure value instead.
template <typename R, typename F>
R guarded(R failure, F&& operation) {
    try {
        return operation();
    } catch (...) {
        qvsoftphone::logEngine(qvsip::LogLevel::Warn, "an engine operation failed unexpectedly");
        return failure;
    }
}

template <typename F>
void guardedVoid(F&& operation) {
    guarded(0, [&] {
        operation();
        return 0;
    });
}

SoftphoneHandle* create(SoftphoneCallback callback, void* context,
                        std::unique_ptr<qvsoftphone::AudioDevice> device) {
    try {
        auto handle = std::make_unique<SoftphoneHandle>(std::move(device));
        handle->listener = std::make_shared<qvsoftphone::CListener>(callback, context, handle.get());
        handle->engine.setListener(handle->listener);
        return handle.release();
    } catch (const std::exception& e) {
        // The host only sees no handle; the log keeps the reason.
        qvsoftphone::logEngine(qvsip::LogLevel::Error, std::string("cannot create the engine: ") + e.what());
    } catch (...) {
        qvsoftphone::logEngine(qvsip::LogLevel::Error, "cannot create the engine");
    }
    return nullptr;
}

// Ids below 1 stand for the engine's choice (the current or the ringing call).
int engineCallId(int callId) {
    return callId < 1 ? -1 : callId;
}

// A value of the host's outside what the interface takes: the line names the
// function and the field, so the host's developer finds it in the log.
void outOfRange(const char* function, const char* field, int value, const std::string& outcome) {
    qvsoftphone::logEngine(qvsip::LogLevel::Warn, std::string(function) + ": " + field + " " +
                                                      std::to_string(value) + " is out of range; " + outcome);
}

qvsoftphone::PushParams keptPush(const SoftphoneHandle& handle) {
    return {handle.pushProvider, handle.pushPrid, handle.pushParam, handle.pushPnsreg};
}

} // namespace

extern "C" {

SoftphoneHandle* softphoneCreate(SoftphoneCallback callback, void* context) {
    return create(callback, context, nullptr);
}

SoftphoneHandle* softphoneCreateVirtual(SoftphoneCallback callback, void* context) {
    return create(callback, context, std::make_unique<qvsoftphone::VirtualAudioDevice>(nullptr, nullptr));
}

void softphoneDestroy(SoftphoneHandle* handle) {
    if (!handle) return;
    if (handle->engine.onOwnThread()) {
        qvsoftphone::logEngine(qvsip::LogLevel::Warn,
                               "softphoneDestroy refused: called from inside one of the handle's own events");
        return;
    }
    guardedVoid([&] {
        {
            std::lock_guard lock(handle->keptMutex);
            handle->pushProvider.clear();
            handle->pushPrid.clear();
            handle->pushParam.clear();
            handle->instanceId.clear();
        }
        handle->listener.reset();
        delete handle;
    });
}

int softphoneStart(SoftphoneHandle* handle, const SoftphoneStartConfig* config) {
    if (!handle || !config || !config->user) return 0;
    // Checked before anything changes: a refused start leaves all as it was.
    if (config->port < 0 || config->port > 65535) {
        outOfRange("softphoneStart", "port", config->port, "it must lie in 0..65535; not started");
        return 0;
    }
    return guarded(0, [&] {
        auto& log = qvsip::Logger::instance();
        const auto level = static_cast<unsigned>(config->logLevel);
        log.setLevel(level <= 5 ? static_cast<qvsip::LogLevel>(level) : qvsip::LogLevel::Info);
        if (level > 5) outOfRange("softphoneStart", "logLevel", config->logLevel, "it must lie in 0..5; Info is used");
        const std::string logFile = text(config->logFile);
        if (!logFile.empty()) log.openFile(qvsoftphone::utf8ToWide(logFile));

        SoftphoneConfig engineConfig;
        auto& line = engineConfig.line;
        line.user = text(config->user);
        line.password = text(config->password);
        line.authUser = text(config->authUser);
        line.domain = text(config->domain);
        line.proxy = text(config->proxy);
        line.displayName = text(config->displayName);
        line.registerEnabled = config->registration != 0 && !line.domain.empty();
        uint64_t pushSeen = 0;
        {
            std::lock_guard lock(handle->keptMutex);
            line.push = keptPush(*handle);
            pushSeen = handle->pushChanges;
            line.instanceId = handle->instanceId;
            if (handle->registerExpires > 0) line.expires = handle->registerExpires;
        }
        if (config->transport) line.transport = qvsip::parseTransport(config->transport);

        auto& ua = engineConfig.ua;
        const std::string userAgent = text(config->userAgent);
        if (!userAgent.empty()) ua.userAgent = userAgent;
        ua.port = static_cast<uint16_t>(config->port);
        // TLS never starts in this build; a SIP port of 65535 leaves it none above.
        ua.tlsPort = config->port != 0 && config->port < 65535 ? static_cast<uint16_t>(config->port + 1) : 0;
        ua.enableTls = kTlsAvailable;
        const std::string tlsOption = text(config->tlsOption);
        if (!tlsOption.empty()) ua.tls.options = tlsOption;
        ua.srtpMode = config->srtpMode == 2 ? 2 : config->srtpMode == 1 ? 1 : 0;
        if (config->srtpMode < 0 || config->srtpMode > 2)
            outOfRange("softphoneStart", "srtpMode", config->srtpMode, "it must be 0, 1 or 2; SRTP is off");
        const std::string stun = text(config->stunServer);
        if (!stun.empty()) {
            ua.iceEnabled = true;
            ua.ice.stunServers = {stun};
        }

        engineConfig.autoAnswer = config->autoAnswer != 0;
        engineConfig.audio.audioOption = config->audioOption != 0;
        if (!handle->engine.start(engineConfig)) return 0;
        // Push values the host changed while this run started reach it too.
        for (;;) {
            qvsoftphone::PushParams latest;
            {
                std::lock_guard lock(handle->keptMutex);
                if (handle->pushChanges == pushSeen) break;
                pushSeen = handle->pushChanges;
                latest = keptPush(*handle);
            }
            handle->engine.setPush(latest);
        }
        return 1;
    });
}

void softphoneShutdown(SoftphoneHandle* handle) {
    if (!handle) return;
    guardedVoid([&] {
        // Inside an event the run cannot end on this thread, and the host,
        // which gets no result, would never learn that it did not.
        if (handle->engine.onOwnThread()) {
            handle->engine.shutdownLater(3000);
        } else {
            handle->engine.shutdown(3000);
        }
    });
}

int softphoneRegister(SoftphoneHandle* handle) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.reRegister() ? 1 : 0; });
}

int softphoneSetPush(SoftphoneHandle* handle, const char* provider, const char* prid, const char* param,
                     int pnsreg) {
    if (!handle) return 0;
    const std::string providerText = text(provider);
    const std::string pridText = text(prid);
    if (!providerText.empty() && pridText.empty()) return 0;
    return guarded(0, [&] {
        qvsoftphone::PushParams push;
        if (!providerText.empty()) {
            push.provider = providerText;
            push.prid = pridText;
            push.param = text(param);
            push.pnsreg = pnsreg != 0;
        }
        {
            std::lock_guard lock(handle->keptMutex);
            handle->pushProvider = push.provider;
            handle->pushPrid = push.prid;
            handle->pushParam = push.param;
            handle->pushPnsreg = push.pnsreg;
            ++handle->pushChanges;
        }
        return handle->engine.setPush(push) ? 1 : 0;
    });
}

void softphoneSetInstanceId(SoftphoneHandle* handle, const char* id) {
    if (!handle) return;
    guardedVoid([&] {
        std::string kept = text(id);
        std::lock_guard lock(handle->keptMutex);
        handle->instanceId.swap(kept);
    });
}

void softphoneSetRegisterExpires(SoftphoneHandle* handle, int seconds) {
    if (!handle) return;
    if (seconds < 0) outOfRange("softphoneSetRegisterExpires", "seconds", seconds, "the default expiry is used");
    std::lock_guard lock(handle->keptMutex);
    handle->registerExpires = seconds;
}

int softphoneMakeCall(SoftphoneHandle* handle, const char* target) {
    if (!handle || !target) return -1;
    return guarded(-1, [&] { return handle->engine.makeCall(target); });
}

int softphoneCurrentCall(SoftphoneHandle* handle) {
    if (!handle) return -1;
    return handle->engine.currentCall();
}

int softphoneAnswer(SoftphoneHandle* handle, int callId) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.answerCall(engineCallId(callId)) ? 1 : 0; });
}

int softphoneHangup(SoftphoneHandle* handle, int callId) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.hangupCall(engineCallId(callId)) ? 1 : 0; });
}

int softphoneReject(SoftphoneHandle* handle, int callId) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.rejectCall(engineCallId(callId), 486) ? 1 : 0; });
}

int softphoneHold(SoftphoneHandle* handle, int callId) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.holdCall(engineCallId(callId)) ? 1 : 0; });
}

int softphoneResume(SoftphoneHandle* handle, int callId) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.resumeCall(callId) ? 1 : 0; });
}

int softphoneTransfer(SoftphoneHandle* handle, int callId, const char* target) {
    if (!handle || !target) return 0;
    return guarded(0, [&] { return handle->engine.transferCall(target, engineCallId(callId)) ? 1 : 0; });
}

int softphoneSendDtmf(SoftphoneHandle* handle, int callId, const char* digits) {
    if (!handle || !digits) return 0;
    return guarded(0, [&] { return handle->engine.sendDtmf(digits, engineCallId(callId)) ? 1 : 0; });
}

int softphoneStartRecording(SoftphoneHandle* handle, const char* path) {
    if (!handle || !path || !*path) return 0;
    return guarded(0, [&] { return handle->engine.startRecording(path) ? 1 : 0; });
}

void softphoneStopRecording(SoftphoneHandle* handle) {
    if (!handle) return;
    guardedVoid([&] { handle->engine.stopRecording(); });
}

void softphoneSetMicGain(SoftphoneHandle* handle, float gain) {
    if (!handle) return;
    handle->engine.setMicGain(gain);
}

void softphoneSetMicMuted(SoftphoneHandle* handle, int muted) {
    if (!handle) return;
    handle->engine.setMicMuted(muted != 0);
}

void softphoneSetSpeakerMuted(SoftphoneHandle* handle, int muted) {
    if (!handle) return;
    handle->engine.setSpeakerMuted(muted != 0);
}

int softphoneAudioTest(SoftphoneHandle* handle, int on, int delayMs) {
    if (!handle) return 0;
    return guarded(0, [&] {
        if (on == 0) {
            handle->engine.stopAudioTest();
            return 1;
        }
        if (handle->engine.startAudioTest(delayMs < 1 ? 300 : delayMs)) return 1;
        outOfRange("softphoneAudioTest", "delayMs", delayMs, "longer than the test can delay; not started");
        return 0;
    });
}

int softphoneSetLogFile(const char* path) {
    return guarded(0, [&] { return qvsip::Logger::instance().openFile(qvsoftphone::utf8ToWide(text(path))) ? 1 : 0; });
}

int softphoneSendMessage(SoftphoneHandle* handle, const char* to, const char* body) {
    if (!handle || !to || !body) return -1;
    return guarded(-1, [&] { return handle->engine.sendMessage(to, body); });
}

int softphoneSetPresence(SoftphoneHandle* handle, int open, const char* note) {
    if (!handle) return 0;
    return guarded(0, [&] { return handle->engine.setPresence(open != 0, text(note), "") ? 1 : 0; });
}

int softphoneSubscribePresence(SoftphoneHandle* handle, const char* target) {
    if (!handle || !target) return -1;
    return guarded(-1, [&] { return handle->engine.subscribePresence(target); });
}

const char* softphoneVersion(void) {
    return kVersion;
}

} // extern "C"
