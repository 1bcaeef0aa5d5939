#include "engine/audio/WasapiAudioDevice.h"

#include "engine/audio/CaptureConverter.h"
#include "engine/audio/PlayoutConverter.h"
#include "engine/audio/VirtualAudioDevice.h"
#include "engine/audio/WasapiEndpoints_win.h"
#include "engine/audio/WasapiStreamSetup.h"

#include "foundation/Platform.h"

#include <audioclient.h>
#include <avrt.h>
#include <mmreg.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace qvsoftphone::detail {

namespace {

using MessageFunction = std::function<void(const std::string&)>;

// The base of the standard sub-format GUIDs {xxxxxxxx-0000-0010-8000-00aa00389b71},
// whose first field is the format tag (1 PCM, 3 IEEE float).
constexpr GUID kSubFormatBase = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The first three fields of AudioClientProperties, as Windows 8 reads them.
struct ClientProperties {
    UINT32 cbSize;
    BOOL bIsOffload;
    AUDIO_STREAM_CATEGORY eCategory;
};

constexpr REFERENCE_TIME kHundredNsPerSecond = 10000000;

std::string hex(HRESULT hr) {
    return qvsip::hexString(static_cast<uint32_t>(hr));
}

uint16_t subFormatTag(const WAVEFORMATEX* format) {
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize < 22) return 0;
    const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat;
    if (sub.Data2 != kSubFormatBase.Data2 || sub.Data3 != kSubFormatBase.Data3 ||
        std::memcmp(sub.Data4, kSubFormatBase.Data4, sizeof sub.Data4) != 0 || sub.Data1 > 0xFFFF)
        return 0;
    return static_cast<uint16_t>(sub.Data1);
}

// The speaker positions of the mix format; 0 when it names none.
uint32_t channelMask(const WAVEFORMATEX* format) {
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize < 22) return 0;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->dwChannelMask;
}

// Sleeps up to ms, waking early once running is cleared, so that a stop never
// waits out a reopen pause.
void pauseWhileRunning(int ms, const std::atomic<bool>& running) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running && std::chrono::steady_clock::now() < until) Sleep(10);
}

// Start's decision; a start that ended by an exception decided nothing.
bool decidedToRun(const std::shared_future<bool>& started) {
    try {
        return started.get();
    } catch (const std::future_error&) {
        return false;
    }
}

} // namespace

// The state of one direction of the device.
// Thread: its stream thread only, apart from description (under mutex) and
// latencyMs (atomic), which name and latencyMs read from the control thread.
// Owner: WasapiAudioDevice; it is released after its thread has been joined.
struct WasapiStream {
    WasapiStream(bool isCapture, const AudioDeviceConfig& config) : capture(isCapture), settings(config) {}
    ~WasapiStream() { teardown(); }

    // Releases what an open attempt obtained.
    void teardown() {
        if (client) client->Stop();
        release(renderClient);
        release(captureClient);
        release(client);
        release(endpoint);
        if (mixFormat) CoTaskMemFree(mixFormat);
        mixFormat = nullptr;
        if (event) CloseHandle(event);
        event = nullptr;
        captureConverter.reset();
        playoutConverter.reset();
    }

    std::string currentDescription() const {
        std::lock_guard lock(mutex);
        return description;
    }

    const bool capture;
    const AudioDeviceConfig settings;
    IMMDevice* endpoint = nullptr;
    IAudioClient* client = nullptr;  // the IAudioClient3 interface when the endpoint offers it
    bool client3 = false;
    IAudioRenderClient* renderClient = nullptr;
    IAudioCaptureClient* captureClient = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    HANDLE event = nullptr;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
    MixSampleFormat sampleFormat = MixSampleFormat::F32;
    uint32_t deviceRate = 48000;
    uint32_t channels = 2;
    std::unique_ptr<CaptureConverter> captureConverter;
    std::unique_ptr<PlayoutConverter> playoutConverter;
    mutable std::mutex mutex;
    std::string description;
    std::atomic<uint32_t> latencyMs{0};
};

// The WASAPI audio device: a capture and a render stream, each opened, run and
// reopened by its own thread.
// Thread: start, stop, name and latencyMs from the engine's audio control
// thread; isRunning from any thread. The callbacks and the message function
// run on the two stream threads.
// Owner: the engine. Destroying it stops it and releases both streams.
class WasapiAudioDevice final : public AudioDevice {
public:
    explicit WasapiAudioDevice(const AudioDeviceConfig& config) : settings_(config) {}
    ~WasapiAudioDevice() override { stop(); }

    WasapiAudioDevice(const WasapiAudioDevice&) = delete;
    WasapiAudioDevice& operator=(const WasapiAudioDevice&) = delete;

    bool start(int sampleRate, CaptureCallback capture, PlayoutCallback playout) override;
    void stop() override;
    bool isRunning() const override { return running_; }
    std::string name() const override;
    int latencyMs() const override;

private:
    static void streamThread(WasapiStream& stream, int engineRate, CaptureCallback capture,
                             PlayoutCallback playout, const std::atomic<bool>& running,
                             std::promise<std::string> firstResult, std::shared_future<bool> started,
                             MessageFunction message);
    static std::string openStream(WasapiStream& stream, int engineRate, const CaptureCallback& capture,
                                  const PlayoutCallback& playout);
    static std::string runStream(WasapiStream& stream, const std::atomic<bool>& running);

    const AudioDeviceConfig settings_;
    std::atomic<bool> running_{false};
    std::unique_ptr<WasapiStream> capture_;
    std::unique_ptr<WasapiStream> playout_;
    std::thread captureThread_;
    std::thread playoutThread_;
};

bool WasapiAudioDevice::start(int sampleRate, CaptureCallback capture, PlayoutCallback playout) {
    stop();
    running_ = true;
    capture_ = std::make_unique<WasapiStream>(true, settings_);
    playout_ = std::make_unique<WasapiStream>(false, settings_);
    std::promise<std::string> captureResult;
    std::promise<std::string> playoutResult;
    auto captureOpened = captureResult.get_future();
    auto playoutOpened = playoutResult.get_future();
    std::promise<bool> decision;
    const std::shared_future<bool> started = decision.get_future().share();
    // Messages reach whatever handler is set when they are raised.
    MessageFunction message = [this](const std::string& text) {
        if (messageHandler) messageHandler(text);
    };
    captureThread_ = std::thread(streamThread, std::ref(*capture_), sampleRate, std::move(capture), PlayoutCallback{},
                                 std::cref(running_), std::move(captureResult), started, message);
    playoutThread_ = std::thread(streamThread, std::ref(*playout_), sampleRate, CaptureCallback{}, std::move(playout),
                                 std::cref(running_), std::move(playoutResult), started, message);
    const std::string captureError = captureOpened.get();
    const std::string playoutError = playoutOpened.get();
    // Without a microphone the far end is still heard; the capture stream
    // keeps trying while it paces silence.
    decision.set_value(playoutError.empty());
    const std::string text = startMessage(captureError, playoutError);
    if (!text.empty() && messageHandler) messageHandler(text);
    if (playoutError.empty()) return true;
    stop();
    return false;
}

void WasapiAudioDevice::stop() {
    running_ = false;
    for (auto* thread : {&captureThread_, &playoutThread_}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    capture_.reset();
    playout_.reset();
}

std::string WasapiAudioDevice::name() const {
    return deviceName(capture_ ? capture_->currentDescription() : std::string(),
                      playout_ ? playout_->currentDescription() : std::string());
}

int WasapiAudioDevice::latencyMs() const {
    return static_cast<int>((capture_ ? capture_->latencyMs.load() : 0) + (playout_ ? playout_->latencyMs.load() : 0));
}

void WasapiAudioDevice::streamThread(WasapiStream& stream, int engineRate, CaptureCallback capture,
                                     PlayoutCallback playout, const std::atomic<bool>& running,
                                     std::promise<std::string> firstResult, std::shared_future<bool> started,
                                     MessageFunction message) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD taskIndex = 0;
    // Without the scheduler the thread simply runs at normal priority.
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    // While the capture endpoint is missing, silence at the same pace keeps
    // the call's packets going: many servers end a call that sends no RTP.
    VirtualAudioDevice standIn(nullptr, nullptr);
    auto coverMissingCapture = [&] {
        if (stream.capture && !standIn.isRunning()) standIn.start(engineRate, capture, {});
    };
    bool first = true;
    while (running) {
        std::string error = openStream(stream, engineRate, capture, playout);
        if (first) {
            first = false;
            // The host is told which device failed, not only how.
            if (!error.empty() && stream.endpoint) {
                error = std::string(stream.capture ? "capture" : "playout") + " device \"" +
                        endpointFriendlyName(stream.endpoint) + "\": " + error;
            }
            firstResult.set_value(error);
            if (!error.empty()) {
                stream.teardown();
                // A failed playout fails the start; capture waits for start's
                // decision and then keeps trying.
                if (!stream.capture || !decidedToRun(started)) break;
                coverMissingCapture();
                pauseWhileRunning(500, running);
                continue;
            }
        } else if (!error.empty()) {
            // A failed reopen stays quiet and tries again.
            stream.teardown();
            pauseWhileRunning(500, running);
            continue;
        }
        // Joined before the endpoint's first block, so the two never overlap.
        standIn.stop();
        const std::string reason = runStream(stream, running);
        stream.teardown();
        if (!reason.empty()) {
            coverMissingCapture();
            message(reason);
            pauseWhileRunning(200, running);
        }
    }
    standIn.stop();
    // Stopped before the first attempt: start still waits for an answer.
    if (first) firstResult.set_value({});
    if (task) AvRevertMmThreadCharacteristics(task);
    if (SUCCEEDED(com)) CoUninitialize();
}

std::string WasapiAudioDevice::openStream(WasapiStream& s, int engineRate, const CaptureCallback& capture,
                                          const PlayoutCallback& playout) {
    const char* direction = s.capture ? "capture" : "playout";
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return "MMDeviceEnumerator: " + hex(hr);
    s.endpoint = findEndpoint(enumerator, s.capture ? eCapture : eRender,
                              s.capture ? s.settings.captureDevice : s.settings.playoutDevice);
    release(enumerator);
    if (!s.endpoint) return std::string("no ") + direction + " device";

    IAudioClient3* client3 = nullptr;
    hr = s.endpoint->Activate(__uuidof(IAudioClient3), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client3));
    if (SUCCEEDED(hr) && client3) {
        s.client = client3;
        s.client3 = true;
    } else {
        s.client3 = false;
        hr = s.endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&s.client));
        if (FAILED(hr) || !s.client) return "Activate IAudioClient: " + hex(hr);
    }

    if (s.settings.communications) {
        IAudioClient2* client2 = nullptr;
        if (SUCCEEDED(s.client->QueryInterface(__uuidof(IAudioClient2), reinterpret_cast<void**>(&client2))) &&
            client2) {
            ClientProperties properties{sizeof(ClientProperties), FALSE, AudioCategory_Communications};
            client2->SetClientProperties(reinterpret_cast<const AudioClientProperties*>(&properties));
            release(client2);
        }
    }

    hr = s.client->GetMixFormat(&s.mixFormat);
    if (FAILED(hr) || !s.mixFormat) return "GetMixFormat: " + hex(hr);
    const auto format = mixSampleFormat(s.mixFormat->wFormatTag, subFormatTag(s.mixFormat), s.mixFormat->wBitsPerSample);
    if (!format || s.mixFormat->nSamplesPerSec == 0 || s.mixFormat->nChannels == 0) return "unsupported mix format";
    s.sampleFormat = *format;
    s.deviceRate = s.mixFormat->nSamplesPerSec;
    s.channels = s.mixFormat->nChannels;

    bool initialized = false;
    bool usedClient3 = false;
    if (s.client3) {
        auto* c3 = static_cast<IAudioClient3*>(s.client);
        UINT32 defaultPeriod = 0, fundamental = 0, minimum = 0, maximum = 0;
        if (SUCCEEDED(c3->GetSharedModeEnginePeriod(s.mixFormat, &defaultPeriod, &fundamental, &minimum, &maximum)) &&
            fundamental != 0) {
            const UINT32 period =
                sharedModePeriodFrames(s.settings.periodMs, s.deviceRate, fundamental, minimum, maximum);
            if (SUCCEEDED(c3->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period, s.mixFormat,
                                                          nullptr))) {
                s.periodFrames = period;
                initialized = true;
                usedClient3 = true;
            }
        }
    }
    if (!initialized) {
        hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                  classicBufferDuration(s.settings.periodMs), 0, s.mixFormat, nullptr);
        if (FAILED(hr)) return "IAudioClient::Initialize: " + hex(hr);
        REFERENCE_TIME defaultPeriod = 0;
        if (FAILED(s.client->GetDevicePeriod(&defaultPeriod, nullptr))) defaultPeriod = 0;
        s.periodFrames = devicePeriodFrames(defaultPeriod, s.deviceRate);
    }

    s.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!s.event) return "CreateEventW: " + hex(HRESULT_FROM_WIN32(GetLastError()));
    hr = s.client->SetEventHandle(s.event);
    if (FAILED(hr)) return "SetEventHandle: " + hex(hr);
    hr = s.client->GetBufferSize(&s.bufferFrames);
    if (FAILED(hr)) return "GetBufferSize: " + hex(hr);

    const size_t blockSamples = static_cast<size_t>(engineRate / 100);
    const int rate = static_cast<int>(s.deviceRate);
    const int channels = static_cast<int>(s.channels);
    if (s.capture) {
        hr = s.client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&s.captureClient));
        if (FAILED(hr) || !s.captureClient) return "IAudioCaptureClient: " + hex(hr);
        s.captureConverter = std::make_unique<CaptureConverter>(rate, channels, engineRate, blockSamples, capture);
    } else {
        hr = s.client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&s.renderClient));
        if (FAILED(hr) || !s.renderClient) return "IAudioRenderClient: " + hex(hr);
        s.playoutConverter = std::make_unique<PlayoutConverter>(rate, channels, engineRate, blockSamples, playout,
                                                                voiceChannels(channelMask(s.mixFormat), s.channels));
        // Start from a buffer of silence rather than whatever it held.
        BYTE* data = nullptr;
        if (SUCCEEDED(s.renderClient->GetBuffer(s.bufferFrames, &data)))
            s.renderClient->ReleaseBuffer(s.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
    }

    REFERENCE_TIME streamLatency = 0;
    if (FAILED(s.client->GetStreamLatency(&streamLatency))) streamLatency = 0;
    s.latencyMs = streamLatencyMs(s.bufferFrames, s.deviceRate, streamLatency);

    hr = s.client->Start();
    if (FAILED(hr)) return "IAudioClient::Start: " + hex(hr);

    const std::string text = describeStream(s.capture, endpointFriendlyName(s.endpoint), s.deviceRate, s.channels,
                                            s.sampleFormat, s.periodFrames, usedClient3, s.bufferFrames);
    std::lock_guard lock(s.mutex);
    s.description = text;
    return {};
}

std::string WasapiAudioDevice::runStream(WasapiStream& s, const std::atomic<bool>& running) {
    if (!running) return {};
    HRESULT hr = S_OK;
    for (;;) {
        if (WaitForSingleObject(s.event, 100) == WAIT_OBJECT_0) {
            if (s.capture) {
                UINT32 packet = 0;
                hr = s.captureClient->GetNextPacketSize(&packet);
                // Some systems tell of a lost capture endpoint only here,
                // signalling empty packets on.
                UINT32 queued = 0;
                if (SUCCEEDED(hr) && packet == 0) hr = s.client->GetCurrentPadding(&queued);
                while (SUCCEEDED(hr) && packet > 0) {
                    BYTE* data = nullptr;
                    UINT32 frames = 0;
                    DWORD flags = 0;
                    hr = s.captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                    if (FAILED(hr)) break;
                    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data) {
                        s.captureConverter->pushSilence(frames);
                    } else {
                        switch (s.sampleFormat) {
                        case MixSampleFormat::F32:
                            s.captureConverter->pushF32(reinterpret_cast<const float*>(data), frames);
                            break;
                        case MixSampleFormat::S16:
                            s.captureConverter->pushS16(reinterpret_cast<const int16_t*>(data), frames);
                            break;
                        case MixSampleFormat::S32:
                            s.captureConverter->pushS32(reinterpret_cast<const int32_t*>(data), frames);
                            break;
                        }
                    }
                    hr = s.captureClient->ReleaseBuffer(frames);
                    if (FAILED(hr)) break;
                    hr = s.captureClient->GetNextPacketSize(&packet);
                }
            } else {
                UINT32 padding = 0;
                hr = s.client->GetCurrentPadding(&padding);
                if (SUCCEEDED(hr) && padding < s.bufferFrames) {
                    const UINT32 frames = s.bufferFrames - padding;
                    BYTE* data = nullptr;
                    hr = s.renderClient->GetBuffer(frames, &data);
                    if (SUCCEEDED(hr)) {
                        switch (s.sampleFormat) {
                        case MixSampleFormat::F32:
                            s.playoutConverter->pullF32(reinterpret_cast<float*>(data), frames);
                            break;
                        case MixSampleFormat::S16:
                            s.playoutConverter->pullS16(reinterpret_cast<int16_t*>(data), frames);
                            break;
                        case MixSampleFormat::S32:
                            s.playoutConverter->pullS32(reinterpret_cast<int32_t*>(data), frames);
                            break;
                        }
                        hr = s.renderClient->ReleaseBuffer(frames, 0);
                    }
                }
            }
        } else {
            // A removed endpoint may stop signalling: asking shows the loss.
            UINT32 padding = 0;
            hr = s.client->GetCurrentPadding(&padding);
        }
        if (FAILED(hr)) break;
        if (!running) return {};
    }
    return streamFailureReason(s.capture, static_cast<uint32_t>(hr));
}

} // namespace qvsoftphone::detail

namespace qvsoftphone {

std::unique_ptr<AudioDevice> createWasapiAudioDevice(const AudioDeviceConfig& config) {
    return std::make_unique<detail::WasapiAudioDevice>(config);
}

std::unique_ptr<AudioDevice> createDefaultAudioDevice(const AudioDeviceConfig& config) {
    return createWasapiAudioDevice(config);
}

} // namespace qvsoftphone
