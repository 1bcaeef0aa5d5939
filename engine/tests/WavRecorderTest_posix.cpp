#include "engine/recording/WavRecorder.h"

#include "foundation/Logger.h"

#include "RecordingTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace qvsoftphone {
namespace {
namespace wav_recorder_test_posix {

// The body of the write-error test, run in a process of its own because it
// caps the size of every file the process writes. Exits 0 when every check
// holds; prints the first one that does not.
[[noreturn]] void recordIntoAFullDisk(const std::string& path) {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::_Exit(1);
    };
    std::mutex mutex;
    std::vector<std::string> warnings;
    qvsip::Logger::instance().setCallback([&](qvsip::LogLevel level, const std::string&, const std::string& text) {
        std::lock_guard lock(mutex);
        if (level == qvsip::LogLevel::Warn) warnings.push_back(text);
    });
    // Writes past 1001 bytes fail as they would on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1001, 1001};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");

    std::atomic<int> ended{0};
    std::atomic<RecordingEnd> cause{RecordingEnd::Stopped};
    auto recorder = WavRecorder::create(path, [&](const WavRecorder&, RecordingEnd why) {
        cause = why;
        ++ended;
    });
    if (!recorder) fail("create");
    const std::vector<short> block(80, 3);
    for (int i = 0; i < 20; ++i) {
        recorder->write(block.data(), block.size(), true);
        recorder->write(block.data(), block.size(), false);
    }
    if (!test::eventually([&] { return ended.load() > 0; })) fail("end handler called");
    if (!recorder->stopped()) fail("stopped");
    if (cause.load() != RecordingEnd::WriteError) fail("cause: a write error");
    // More audio after the failure goes nowhere and is not reported again.
    for (int i = 0; i < 60; ++i) recorder->write(block.data(), block.size(), true);
    recorder->finish();
    if (ended.load() != 1) fail("end handler called once");
    {
        std::lock_guard lock(mutex);
        if (warnings.size() != 1) fail("one warning");
        if (warnings[0].rfind("recording stopped, cannot write " + path + ": ", 0) != 0) fail("warning text");
    }
    // What landed stays a valid WAV of whole samples.
    const auto wav = test::readWav(path);
    if (!wav.hasHeader) fail("header");
    if (wav.dataBytes != (1001 - 44) / 2 * 2) fail("data size: whole samples up to the limit");
    if (wav.riffSize != wav.dataBytes + 36) fail("riff size");
    if (wav.fileSize != 44 + uint64_t{wav.dataBytes}) fail("file cut to the samples");
    for (short s : wav.samples)
        if (s != 6) fail("samples");
    std::_Exit(0);
}

TEST(WavRecorderDeathTest, WriteErrorIsReportedOnceAndKeepsAValidFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempFolder folder;
    const std::string path = folder.file("full.wav");
    EXPECT_EXIT(recordIntoAFullDisk(path), testing::ExitedWithCode(0), "");
}

}  // namespace wav_recorder_test_posix
} // namespace
} // namespace qvsoftphone
