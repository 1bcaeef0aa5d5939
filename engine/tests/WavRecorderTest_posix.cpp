#include "engine/recording/WavRecorder.h"

#include "foundation/Logger.h"

#include "RecordingTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Every fsync of this test program, with the file as it stood at that
// moment; the call itself goes on to the system unchanged.
namespace {

struct Sync {
    ino_t inode = 0;
    uint64_t size = 0;
    std::vector<uint8_t> header;
};

std::mutex syncsMutex;
std::vector<Sync> syncs;

} // namespace

extern "C" int fsync(int fd) {
    Sync seen;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        seen.inode = st.st_ino;
        seen.size = static_cast<uint64_t>(st.st_size);
        // The recorder's descriptor is write-only: read through another one.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader >= 0) {
            seen.header.resize(44);
            const ssize_t n = ::pread(reader, seen.header.data(), seen.header.size(), 0);
            seen.header.resize(n > 0 ? static_cast<size_t>(n) : 0);
            ::close(reader);
        }
    }
    {
        std::lock_guard lock(syncsMutex);
        syncs.push_back(std::move(seen));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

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

std::vector<Sync> syncsOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::lock_guard lock(syncsMutex);
    std::vector<Sync> out;
    for (const Sync& s : syncs)
        if (s.inode == st.st_ino) out.push_back(s);
    return out;
}

// A finished recording is on the disk with its final header: a power cut
// after "recording finished" finds header and data agreeing.
TEST(WavRecorderPosix, FinishedRecordingIsSyncedAfterItsLastHeader) {
    {
        // Inodes of files gone since may come again.
        std::lock_guard lock(syncsMutex);
        syncs.clear();
    }
    test::TempFolder folder;
    const std::string path = folder.file("synced.wav");
    auto recorder = WavRecorder::create(path);
    ASSERT_NE(recorder, nullptr);
    const std::vector<short> block(80, 5);
    for (int i = 0; i < 30; ++i) {
        recorder->write(block.data(), block.size(), true);
        recorder->write(block.data(), block.size(), false);
    }
    recorder->finish();
    const auto wav = test::readWav(path);
    ASSERT_EQ(wav.dataBytes, 30u * 80 * 2);
    const auto synced = syncsOf(path);
    ASSERT_FALSE(synced.empty());
    const Sync& last = synced.back();
    EXPECT_EQ(last.size, 44 + uint64_t{wav.dataBytes});
    ASSERT_EQ(last.header.size(), 44u);
    EXPECT_EQ(test::le32(last.header, 40), wav.dataBytes);
    EXPECT_EQ(test::le32(last.header, 4), wav.dataBytes + 36);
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
