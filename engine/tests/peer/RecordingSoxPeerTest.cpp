// Recordings read back by sox's own WAV reader while they grow and after they
// end: each moment's file is a 16-bit 8000 Hz mono WAV whose length is what
// has been written so far.

#include "engine/recording/WavRecorder.h"

#include "RecordingTestUtil.h"
#include "foundation/tests/PeerProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvsoftphone {
namespace {
namespace recording_sox_peer_test {

using qvsip::test::PeerProcess;

constexpr const char* kSoxi = "/usr/bin/soxi";
constexpr const char* kSox = "/usr/bin/sox";

// The first line sox printed, or "" when it failed.
std::string run(const char* program, std::vector<std::string> args) {
    PeerProcess process("velmora-soxi");
    if (!process.start(program, std::move(args)) || process.wait() != 0) {
        ADD_FAILURE() << program << " failed: " << process.output();
        return {};
    }
    const std::string text = process.output();
    return text.substr(0, text.find('\n'));
}

TEST(RecordingReadBySox, ValidWhileGrowingAndAfterTheEnd) {
    if (!PeerProcess::installed(kSoxi) || !PeerProcess::installed(kSox)) GTEST_SKIP() << "sox is not installed";
    test::TempFolder folder;
    auto recorder = WavRecorder::create(folder.file("call_20240101_120000_+4930.wav"));
    ASSERT_NE(recorder, nullptr);
    const std::string path = recorder->path();
    auto feed = [&](int blocks) {
        std::vector<short> block(80);
        for (int b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<short>(6000 * std::sin(2 * 3.141592653589793 * 1000 * i / 8000.0));
            recorder->write(block.data(), block.size(), true);
            recorder->write(block.data(), block.size(), false);
        }
    };

    // Just created: a header and no samples.
    EXPECT_EQ(run(kSoxi, {"-s", path}), "0");
    feed(100);
    ASSERT_TRUE(test::eventually([&] { return test::readWav(path).dataBytes == 16000; }));
    EXPECT_EQ(run(kSoxi, {"-r", path}), "8000");
    EXPECT_EQ(run(kSoxi, {"-c", path}), "1");
    EXPECT_EQ(run(kSoxi, {"-b", path}), "16");
    EXPECT_EQ(run(kSoxi, {"-e", path}), "Signed Integer PCM");
    EXPECT_EQ(run(kSoxi, {"-s", path}), "8000");
    EXPECT_EQ(std::atof(run(kSoxi, {"-D", path}).c_str()), 1.0);
    // The whole file reads without a complaint while the call goes on; both
    // sides' 6000 add up to a peak of 12000, 2.731 below full scale.
    EXPECT_EQ(run(kSox, {"-V1", path, "-n", "stat", "-v"}), "2.731");
    feed(50);
    ASSERT_TRUE(test::eventually([&] { return test::readWav(path).dataBytes == 24000; }));
    EXPECT_EQ(run(kSox, {"--i", "-s", path}), "12000");

    feed(25);
    recorder->finish();
    EXPECT_EQ(run(kSoxi, {"-s", path}), "14000");
    EXPECT_EQ(std::atof(run(kSoxi, {"-D", path}).c_str()), 1.75);
    EXPECT_EQ(run(kSox, {"-V1", path, "-n", "stat", "-v"}), "2.731");
}

}  // namespace recording_sox_peer_test
} // namespace
} // namespace qvsoftphone
