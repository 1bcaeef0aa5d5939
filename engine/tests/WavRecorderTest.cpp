#include "engine/recording/WavRecorder.h"

#include "engine/audio/VirtualAudioDevice.h"
#include "foundation/Logger.h"

#include "RecordingTestUtil.h"
#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace qvsoftphone {
namespace {
namespace wav_recorder_test {

using namespace std::chrono_literals;
using test::eventually;
using test::readWav;
using test::TempFolder;

// The warnings of the engine's component while it lives.
class WarningCapture {
public:
    WarningCapture() {
        qvsip::Logger::instance().setCallback(
            [this](qvsip::LogLevel level, const std::string& component, const std::string& message) {
                if (level != qvsip::LogLevel::Warn || component != "Softphone") return;
                std::lock_guard lock(mutex_);
                lines_.push_back(message);
            });
    }
    ~WarningCapture() { qvsip::Logger::instance().setCallback({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

void writeAll(WavRecorder& recorder, const std::vector<short>& pcm, bool local) {
    recorder.write(pcm.data(), pcm.size(), local);
}

std::vector<short> recorded(const std::string& path) {
    return readWav(path).samples;
}

struct MixCase {
    const char* name;
    std::vector<short> local;
    std::vector<short> remote;
    std::vector<short> file;
};

// Both sides are summed sample by sample with saturation; what one side holds
// beyond the other is written alone when the recording ends.
const MixCase kMixCases[] = {
    {"sum", {1000, -2000, 3}, {10, 20, -3}, {1010, -1980, 0}},
    {"saturates", {30000, -30000, 32767, -32768}, {30000, -30000, 1, -1}, {32767, -32768, 32767, -32768}},
    {"local ahead", {1, 1, 1, 1, 1, 1}, {2, 2}, {3, 3, 1, 1, 1, 1}},
    {"remote ahead", {1, 1}, {2, 2, 2, 2, 2}, {3, 3, 2, 2, 2}},
    {"local only", {5, 6, 7}, {}, {5, 6, 7}},
    {"nothing", {}, {}, {}},
};

TEST(WavRecorder, MixesBothSidesTable) {
    TempFolder folder;
    for (const auto& c : kMixCases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".wav");
        auto recorder = WavRecorder::create(path);
        ASSERT_NE(recorder, nullptr);
        EXPECT_EQ(recorder->path(), path);
        writeAll(*recorder, c.local, true);
        writeAll(*recorder, c.remote, false);
        recorder->finish();
        const auto wav = readWav(path);
        EXPECT_TRUE(wav.hasHeader);
        EXPECT_EQ(wav.samples, c.file);
        EXPECT_EQ(wav.dataBytes, 2 * c.file.size());
        EXPECT_EQ(wav.riffSize, 2 * c.file.size() + 36);
        EXPECT_EQ(wav.fileSize, 44 + 2 * c.file.size());
    }
}

TEST(WavRecorder, InterleavedBlocksMixInOrder) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("blocks.wav"));
    ASSERT_NE(recorder, nullptr);
    std::vector<short> expected;
    for (short k = 0; k < 20; ++k) {
        const std::vector<short> local(80, k), remote(80, static_cast<short>(100 * k));
        writeAll(*recorder, local, true);
        writeAll(*recorder, remote, false);
        expected.insert(expected.end(), 80, static_cast<short>(101 * k));
    }
    recorder->finish();
    EXPECT_EQ(recorded(recorder->path()), expected);
}

TEST(WavRecorder, SideMoreThanHalfASecondAheadIsWrittenAlone) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("ahead.wav"));
    ASSERT_NE(recorder, nullptr);
    const std::vector<short> block(80, 7);
    // 4000 local samples stay queued, waiting for the peer's ...
    for (int i = 0; i < 50; ++i) writeAll(*recorder, block, true);
    writeAll(*recorder, std::vector<short>(80, 1), false);
    ASSERT_TRUE(eventually([&] { return readWav(recorder->path()).dataBytes > 0; }));
    EXPECT_EQ(readWav(recorder->path()).dataBytes, 160u);
    // ... and 3920 + 80 are still no more than half a second ...
    writeAll(*recorder, block, true);
    // ... but 4080 are.
    writeAll(*recorder, block, true);
    ASSERT_TRUE(eventually([&] { return readWav(recorder->path()).dataBytes > 160; }));
    const auto wav = readWav(recorder->path());
    ASSERT_EQ(wav.samples.size(), 80u + 4080u);
    EXPECT_EQ(wav.samples[0], 8);
    EXPECT_EQ(wav.samples[80], 7);
    EXPECT_EQ(wav.samples.back(), 7);
    recorder->finish();
}

TEST(WavRecorder, FileIsValidAtEveryMomentWhileItGrows) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("growing.wav"));
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(readWav(recorder->path()).fileSize, 44u);
    EXPECT_EQ(readWav(recorder->path()).riffSize, 36u);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const std::vector<short> block(80, 100);
        for (int i = 0; i < 80; ++i) {
            writeAll(*recorder, block, true);
            writeAll(*recorder, block, false);
            std::this_thread::sleep_for(10ms);
        }
        done = true;
    });
    std::vector<uint32_t> sizesSeen;
    while (!done) {
        const auto wav = readWav(recorder->path());
        ASSERT_TRUE(wav.hasHeader);
        EXPECT_EQ(wav.riffSize, wav.dataBytes + 36);
        EXPECT_EQ(wav.dataBytes % 2, 0u);
        // The header never claims more than the file holds.
        EXPECT_LE(44 + uint64_t{wav.dataBytes}, wav.fileSize);
        if (sizesSeen.empty() || sizesSeen.back() != wav.dataBytes) sizesSeen.push_back(wav.dataBytes);
        std::this_thread::sleep_for(20ms);
    }
    feeder.join();
    recorder->finish();
    const auto wav = readWav(recorder->path());
    EXPECT_EQ(wav.dataBytes, 80u * 80 * 2);
    EXPECT_EQ(wav.fileSize, 44u + wav.dataBytes);
    EXPECT_EQ(wav.samples, std::vector<short>(80 * 80, 200));
    // Batches every 250 ms: the file grew in steps while the call went on.
    EXPECT_GE(sizesSeen.size(), 2u);
}

TEST(WavRecorder, NeverReplacesAFileThatExists) {
    TempFolder folder;
    const std::string taken = folder.file("call_20240101_120000_100.wav");
    { std::ofstream(taken, std::ios::binary) << "keep me"; }
    auto first = WavRecorder::create(taken);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path(), folder.file("call_20240101_120000_100-2.wav"));
    // A second recording in the same second, while the first still runs.
    auto second = WavRecorder::create(taken);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->path(), folder.file("call_20240101_120000_100-3.wav"));
    writeAll(*first, {1, 2, 3}, true);
    writeAll(*second, {4, 5}, true);
    second->finish();
    first->finish();
    EXPECT_EQ(test::readBytes(taken), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(recorded(first->path()), (std::vector<short>{1, 2, 3}));
    EXPECT_EQ(recorded(second->path()), (std::vector<short>{4, 5}));
}

TEST(WavRecorder, SuffixGoesBeforeTheExtensionOfTheFileName) {
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "rec.v1");
    struct SuffixCase {
        std::string asked;
        std::string second;
    };
    const SuffixCase cases[] = {
        {folder.file("plain"), folder.file("plain-2")},
        {(folder.path() / "rec.v1" / "call").string(), (folder.path() / "rec.v1" / "call-2").string()},
        {folder.file("a.b.wav"), folder.file("a.b-2.wav")},
        {folder.file(".wav"), folder.file(".wav-2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto first = WavRecorder::create(c.asked);
        auto second = WavRecorder::create(c.asked);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->path(), c.asked);
        EXPECT_EQ(second->path(), c.second);
    }
}

// The path is UTF-8 on both builds; on Windows it reaches the file system as
// UTF-16, not through the local code page.
TEST(WavRecorder, PathWithLettersOutsideAsciiIsUtf8) {
    TempFolder folder;
    const std::string name = "call_20240101_120000_M\xc3\xbcller_\xc3\xa9\xe2\x82\xac.wav";
    const std::u8string name8(reinterpret_cast<const char8_t*>(name.data()), name.size());
    const std::string path = folder.path().string() + "/" + name;
    auto first = WavRecorder::create(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path(), path);
    writeAll(*first, {11, 12}, true);
    first->finish();
    const auto onDisk = folder.path() / std::filesystem::path(name8);
    ASSERT_TRUE(std::filesystem::exists(onDisk));
    EXPECT_EQ(std::filesystem::file_size(onDisk), 48u);
    // Taken: the suffix goes before the extension, the letters stay.
    auto second = WavRecorder::create(path);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->path(), path.substr(0, path.size() - 4) + "-2.wav");
}

TEST(WavRecorder, CannotCreateGivesNothing) {
    TempFolder folder;
    EXPECT_EQ(WavRecorder::create(folder.file("missing/folder/call.wav")), nullptr);
    EXPECT_EQ(WavRecorder::create(""), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

TEST(WavRecorder, SizeLimitEndsTheRecordingCleanlyAndOnce) {
    TempFolder folder;
    WarningCapture warnings;
    std::atomic<int> ended{0};
    const WavRecorder* endedRecorder = nullptr;
    RecordingEnd cause = RecordingEnd::Stopped;
    // An odd limit is taken down to whole samples.
    auto recorder = WavRecorder::create(
        folder.file("limit.wav"),
        [&](const WavRecorder& r, RecordingEnd why) {
            endedRecorder = &r;
            cause = why;
            ++ended;
        },
        1001);
    ASSERT_NE(recorder, nullptr);
    std::vector<short> ramp(600);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<short>(i);
    writeAll(*recorder, ramp, true);
    writeAll(*recorder, std::vector<short>(600, 0), false);
    ASSERT_TRUE(eventually([&] { return ended.load() == 1; }));
    EXPECT_EQ(endedRecorder, recorder.get());
    EXPECT_EQ(cause, RecordingEnd::SizeLimit);
    EXPECT_TRUE(recorder->stopped());
    const auto wav = readWav(recorder->path());
    EXPECT_EQ(wav.dataBytes, 1000u);
    EXPECT_EQ(wav.riffSize, 1036u);
    EXPECT_EQ(wav.fileSize, 1044u);
    EXPECT_EQ(wav.samples, std::vector<short>(ramp.begin(), ramp.begin() + 500));
    // Later samples are ignored and finishing changes nothing.
    writeAll(*recorder, ramp, true);
    recorder->finish();
    recorder->finish();
    EXPECT_EQ(readWav(recorder->path()).fileSize, 1044u);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"recording stopped at the WAV size limit: " + recorder->path()});
}

TEST(WavRecorder, EndHandlerMayDropTheLastOwnerOrFinish) {
    TempFolder folder;
    for (const bool finishInHandler : {false, true}) {
        SCOPED_TRACE(finishInHandler);
        std::mutex mutex;
        std::shared_ptr<WavRecorder> engineRef;
        std::atomic<bool> handled{false};
        auto recorder = WavRecorder::create(
            folder.file(finishInHandler ? "finish.wav" : "drop.wav"),
            [&, finishInHandler](const WavRecorder&, RecordingEnd) {
                std::shared_ptr<WavRecorder> taken;
                {
                    std::lock_guard lock(mutex);
                    taken.swap(engineRef);
                }
                if (finishInHandler && taken) taken->finish();
                handled = true;
                // taken goes here: the last owner, released on the writer thread.
            },
            200);
        ASSERT_NE(recorder, nullptr);
        const std::string path = recorder->path();
        std::weak_ptr<WavRecorder> watch = recorder;
        {
            std::lock_guard lock(mutex);
            engineRef = std::move(recorder);
            writeAll(*engineRef, std::vector<short>(150, 9), true);
            writeAll(*engineRef, std::vector<short>(150, 1), false);
        }
        ASSERT_TRUE(eventually([&] { return handled.load() && watch.expired(); }));
        const auto wav = readWav(path);
        EXPECT_EQ(wav.dataBytes, 200u);
        EXPECT_EQ(wav.samples, std::vector<short>(100, 10));
    }
}

TEST(WavRecorder, DestroyingARecorderFinishesIt) {
    TempFolder folder;
    std::string path;
    {
        auto recorder = WavRecorder::create(folder.file("destroyed.wav"));
        ASSERT_NE(recorder, nullptr);
        path = recorder->path();
        writeAll(*recorder, {1, 2, 3, 4}, true);
        writeAll(*recorder, {1}, false);
    }
    EXPECT_EQ(recorded(path), (std::vector<short>{2, 2, 3, 4}));
    // Closed: the name can be taken over again.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::remove(path, error)) << error.message();
}

TEST(WavRecorder, LateSamplesAfterFinishAreIgnored) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("late.wav"));
    ASSERT_NE(recorder, nullptr);
    writeAll(*recorder, {5}, true);
    recorder->finish();
    EXPECT_TRUE(recorder->stopped());
    writeAll(*recorder, {6, 7}, true);
    writeAll(*recorder, {6, 7}, false);
    recorder->finish();
    EXPECT_EQ(recorded(recorder->path()), (std::vector<short>{5}));
}

// A phone on a virtual device in a call with another: each side's microphone
// plays a tone of its own; the recorder of the first phone takes its capture
// path (local) and its playout path (remote), as the engine feeds it, and
// the file holds both tones.
TEST(WavRecorder, CallOnVirtualDevicesHoldsBothSidesTones) {
    TempFolder folder;
    auto toneSource = [](double frequency) {
        return [frequency, n = uint64_t{0}](short* out, size_t count) mutable {
            for (size_t i = 0; i < count; ++i, ++n)
                out[i] = static_cast<short>(8000 * std::sin(2 * 3.141592653589793 * frequency * n / 8000));
        };
    };
    // The network between the two phones: one queue each way.
    std::mutex network;
    std::deque<short> toSecond, toFirst;
    auto recorder = WavRecorder::create(folder.file("call.wav"));
    ASSERT_NE(recorder, nullptr);
    std::atomic<int> firstBlocks{0};

    VirtualAudioDevice first(toneSource(440), {});
    VirtualAudioDevice second(toneSource(1000), {});
    auto send = [&](std::deque<short>& queue, const short* pcm, size_t n) {
        std::lock_guard lock(network);
        queue.insert(queue.end(), pcm, pcm + n);
    };
    auto receive = [&](std::deque<short>& queue, short* out, size_t n) {
        std::lock_guard lock(network);
        for (size_t i = 0; i < n; ++i) {
            out[i] = queue.empty() ? 0 : queue.front();
            if (!queue.empty()) queue.pop_front();
        }
    };
    first.start(
        8000,
        [&](const short* pcm, size_t n) {
            send(toSecond, pcm, n);
            recorder->write(pcm, n, true);
            ++firstBlocks;
        },
        [&](short* out, size_t n) {
            receive(toFirst, out, n);
            recorder->write(out, n, false);
        });
    second.start(
        8000, [&](const short* pcm, size_t n) { send(toFirst, pcm, n); },
        [&](short* out, size_t n) { receive(toSecond, out, n); });
    ASSERT_TRUE(eventually([&] { return firstBlocks.load() >= 60; }));
    first.stop();
    second.stop();
    recorder->finish();

    const auto wav = readWav(recorder->path());
    ASSERT_GE(wav.samples.size(), 60u * 80);
    // The last half second, where both sides flow.
    const size_t from = wav.samples.size() - 4000, to = wav.samples.size();
    const auto ours = test::fitSine(wav.samples, from, to, 440, 8000);
    const auto theirs = test::fitSine(wav.samples, from, to, 1000, 8000);
    EXPECT_NEAR(ours.amplitude, 8000, 400);
    EXPECT_NEAR(theirs.amplitude, 8000, 1500);
}

}  // namespace wav_recorder_test
} // namespace
} // namespace qvsoftphone
