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

TEST(WavRecorder, ASideThatRanAloneIsWrittenAloneAndTheOtherMeetsItsLatestBlock) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("alone.wav"));
    ASSERT_NE(recorder, nullptr);
    const std::vector<short> block(80, 7);
    // A second of the microphone alone reaches the file while it runs ...
    for (int i = 0; i < 100; ++i) writeAll(*recorder, block, true);
    ASSERT_TRUE(eventually([&] { return readWav(recorder->path()).dataBytes >= 2 * 4000; }));
    // ... and the peer's first block is of the moment of the latest one.
    writeAll(*recorder, std::vector<short>(80, 1), false);
    writeAll(*recorder, block, true);
    recorder->finish();
    std::vector<short> expected(99 * 80, 7);
    expected.insert(expected.end(), 80, 8);
    expected.insert(expected.end(), 80, 7);
    EXPECT_EQ(recorded(recorder->path()), expected);
}

// Blocks of 80 samples, one per 10 ms round of each side. A round's local
// block holds the round's number, its remote block a hundred times that, so a
// block of the file tells which round each side's part came from.
struct Round {
    int local = 0;   // 0: nothing of that side in the block
    int remote = 0;
};

std::vector<Round> roundsOf(const std::vector<short>& samples) {
    std::vector<Round> rounds;
    for (size_t i = 0; i + 80 <= samples.size(); i += 80) rounds.push_back({samples[i] % 100, samples[i] / 100});
    return rounds;
}

// The rounds where both sides are in the file but not of the same round.
std::string outOfStep(const std::vector<Round>& rounds) {
    std::string text;
    for (size_t b = 0; b < rounds.size(); ++b)
        if (rounds[b].local != 0 && rounds[b].remote != 0 && rounds[b].local != rounds[b].remote)
            text += " block " + std::to_string(b) + ": " + std::to_string(rounds[b].local) + " with " +
                    std::to_string(rounds[b].remote);
    return text;
}

struct StallCase {
    const char* name;
    bool localStalls;   // else the remote side (the speaker) stalls
    bool remoteFirst;   // the order of the two sides within a round
    int stallRounds;
};

const StallCase kStallCases[] = {
    {"speaker stalls 300 ms", false, false, 30},
    {"speaker stalls 300 ms, played before captured", false, true, 30},
    {"microphone stalls 300 ms", true, false, 30},
    {"speaker stalls 150 ms", false, false, 15},
    {"speaker stalls 550 ms", false, false, 55},
};

TEST(WavRecorder, AStalledSideResumesInStepTable) {
    TempFolder folder;
    for (const auto& c : kStallCases) {
        SCOPED_TRACE(c.name);
        auto recorder = WavRecorder::create(folder.file(std::string(c.name) + ".wav"));
        ASSERT_NE(recorder, nullptr);
        const int rounds = 20 + c.stallRounds + 20;
        for (int r = 1; r <= rounds; ++r) {
            const bool stalled = r > 20 && r <= 20 + c.stallRounds;
            const std::vector<short> local(80, static_cast<short>(r)), remote(80, static_cast<short>(100 * r));
            const bool writeLocal = !(stalled && c.localStalls);
            const bool writeRemote = !(stalled && !c.localStalls);
            if (c.remoteFirst && writeRemote) writeAll(*recorder, remote, false);
            if (writeLocal) writeAll(*recorder, local, true);
            if (!c.remoteFirst && writeRemote) writeAll(*recorder, remote, false);
        }
        recorder->finish();
        const auto file = roundsOf(recorded(recorder->path()));
        // Every round of the side that ran is in the file, once; the other
        // side's blocks are in step with it, within the one block that the
        // order of the two threads leaves open: a side that resumes first in
        // its round meets the other's block of the round before.
        ASSERT_EQ(file.size(), static_cast<size_t>(rounds));
        int late = 0;
        for (const Round& b : file)
            if (b.local != 0 && b.remote != 0) late = std::max(late, std::abs(b.local - b.remote));
        const bool resumesFirst = c.localStalls != c.remoteFirst;
        EXPECT_LE(late, resumesFirst ? 1 : 0) << outOfStep(file);
        for (size_t b = 0; b < file.size(); ++b)
            EXPECT_EQ(c.localStalls ? file[b].remote : file[b].local, static_cast<int>(b) + 1);
    }
}

// A speaker whose clock runs 2 % fast delivers one block more every 50
// rounds; each side marks the rounds that are a multiple of 25.
TEST(WavRecorder, SidesOnDifferentClocksStayInStep) {
    TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("clocks.wav"));
    ASSERT_NE(recorder, nullptr);
    constexpr int kRounds = 2000;
    uint64_t remoteBlocks = 0;
    auto remoteRound = [](uint64_t block) { return static_cast<int>(block * 50 / 51); };
    std::vector<short> remote(80, 0);
    for (int r = 0; r < kRounds; ++r) {
        writeAll(*recorder, std::vector<short>(80, static_cast<short>(r % 25 == 0 ? 1 : 0)), true);
        for (int k = 0; k < (r % 50 == 49 ? 2 : 1); ++k, ++remoteBlocks) {
            const int at = remoteRound(remoteBlocks);
            const bool marks = at % 25 == 0 && remoteRound(remoteBlocks - 1) != at;
            std::fill(remote.begin(), remote.end(), static_cast<short>(marks ? 100 : 0));
            writeAll(*recorder, remote, false);
        }
    }
    recorder->finish();
    const auto samples = recorded(recorder->path());
    std::vector<size_t> localMarks, remoteMarks;
    for (size_t b = 0; b + 1 < samples.size() / 80; ++b) {
        if (samples[b * 80] % 100 == 1) localMarks.push_back(b);
        if (samples[b * 80] / 100 == 1) remoteMarks.push_back(b);
    }
    ASSERT_GE(localMarks.size(), kRounds / 25 - 1u);
    ASSERT_GE(remoteMarks.size(), localMarks.size());
    size_t worst = 0;
    for (size_t i = 0; i < localMarks.size(); ++i)
        worst = std::max(worst, localMarks[i] > remoteMarks[i] ? localMarks[i] - remoteMarks[i]
                                                               : remoteMarks[i] - localMarks[i]);
    // A lead is written alone once it has lasted a quarter second: within
    // three blocks, where pairing by count lets the fast side fall 40 behind.
    EXPECT_LE(worst, 3u);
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
    // True when the queue held the whole block.
    auto receive = [&](std::deque<short>& queue, short* out, size_t n) {
        std::lock_guard lock(network);
        const bool whole = queue.size() >= n;
        for (size_t i = 0; i < n; ++i) {
            out[i] = queue.empty() ? 0 : queue.front();
            if (!queue.empty()) queue.pop_front();
        }
        return whole;
    };
    // The recording ends once the first phone's last half second played came
    // whole from the network: on a loaded machine the second phone's device
    // may run late, and the gap it leaves is silence, not its tone.
    std::atomic<bool> recorded{false};
    first.start(
        8000,
        [&](const short* pcm, size_t n) {
            send(toSecond, pcm, n);
            if (recorded) return;
            recorder->write(pcm, n, true);
            ++firstBlocks;
        },
        [&, wholeRun = size_t{0}](short* out, size_t n) mutable {
            const bool whole = receive(toFirst, out, n);
            if (recorded) return;
            recorder->write(out, n, false);
            wholeRun = whole ? wholeRun + n : 0;
            if (firstBlocks.load() >= 60 && wholeRun >= 4000) recorded = true;
        });
    second.start(
        8000, [&](const short* pcm, size_t n) { send(toFirst, pcm, n); },
        [&](short* out, size_t n) { receive(toSecond, out, n); });
    ASSERT_TRUE(eventually([&] { return recorded.load(); }, std::chrono::seconds(20)));
    first.stop();
    second.stop();
    recorder->finish();

    const auto wav = readWav(recorder->path());
    ASSERT_GE(wav.samples.size(), 60u * 80);
    // The last half second, where both sides flowed whole.
    const size_t from = wav.samples.size() - 4000, to = wav.samples.size();
    const auto ours = test::fitSine(wav.samples, from, to, 440, 8000);
    const auto theirs = test::fitSine(wav.samples, from, to, 1000, 8000);
    EXPECT_NEAR(ours.amplitude, 8000, 400);
    EXPECT_NEAR(theirs.amplitude, 8000, 400);
}

}  // namespace wav_recorder_test
} // namespace
} // namespace qvsoftphone
