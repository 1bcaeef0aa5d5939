// Hold both ways with baresip as the far phone: baresip calls us, we answer
// with the whole user agent, hold and resume (baresip answers recvonly and
// its audio stops reaching us, then comes back), and baresip holds us and
// resumes through its control port.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "IncomingTestSupport.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/BaresipControl.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip {
namespace {
namespace baresip_hold_peer_test {

using namespace std::chrono_literals;

constexpr auto kBound = 15s;

// baresip refuses a hold or resume while its previous re-INVITE still waits
// for our answer, which a loaded machine may not have read yet: the command is
// given again (bounded) until our side sees its effect.
template <typename Done>
bool commandUntil(uint16_t controlPort, const std::string& name, Done done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (test::baresipCommand("127.0.0.1", controlPort, name) && calltest::eventually(done, kBound / 5)) return true;
    }
    return false;
}

double energy(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// What our playout gets from baresip over about half a second.
double heardEnergy(MediaSession& media) {
    std::vector<int16_t> heard;
    std::vector<int16_t> block(80);
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
        media.readAudio(block.data(), block.size());
        heard.insert(heard.end(), block.begin(), block.end());
        std::this_thread::sleep_for(10ms);
    }
    // The last 300 ms: the jitter buffer drains what came before a change.
    return energy(std::vector<int16_t>(heard.end() - std::min<size_t>(heard.size(), 2400), heard.end()));
}

bool heardEventually(MediaSession& media, bool loud) {
    for (int i = 0; i < 20; ++i) {
        if ((heardEnergy(media) > 1000) == loud) return true;
    }
    return false;
}

struct Call {
    int id = -1;
    std::shared_ptr<MediaSession> media;
    uint16_t controlPort = 0;  // baresip's
};

Call answerBaresip(incomingtest::Rig& rig, test::PeerProcess& baresip) {
    Call call;
    test::writeTone(baresip.folder() + "/tone.wav", 30, 440);
    const uint16_t ourPort = rig.ua.localAddress(TransportKind::UDP).port();
    rig.listener->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });
    const auto ports = test::startBaresip(baresip, [&](const test::BaresipPorts& block) {
        test::writeBaresipConfig(baresip.folder(), "127.0.0.1", block);
        return baresip.start(test::kBaresip, {"-f", baresip.folder(), "-t", "40", "-e",
                                        "/dial sip:alice@127.0.0.1:" + std::to_string(ourPort)});
    });
    if (!ports) return call;
    call.controlPort = ports->control;
    const auto info = rig.listener->waitIncoming(1, kBound);
    if (!info || !rig.listener->waitState(info->id, CallState::Connected, kBound)) return call;
    call.id = info->id;
    call.media = rig.ua.callMedia(info->id);
    return call;
}

UserAgentConfig holdConfig() {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.t1 = 500ms;
    config.t2 = 4000ms;
    return config;
}

TEST(BaresipHold, WeHoldAndResumeAndItsAudioStopsAndComesBack) {
    if (!test::PeerProcess::installed(test::kBaresip)) GTEST_SKIP() << "baresip is not installed";
    incomingtest::Rig rig(holdConfig());
    ASSERT_TRUE(rig.started);
    test::PeerProcess baresip("velmora-baresip-hold");
    Call call = answerBaresip(rig, baresip);
    ASSERT_NE(call.id, -1) << baresip.output();
    ASSERT_TRUE(call.media);
    ASSERT_TRUE(heardEventually(*call.media, true)) << baresip.output();

    ASSERT_TRUE(rig.ua.holdCall(call.id));
    ASSERT_TRUE(calltest::eventually([&] { return call.media->direction() == 1; }, kBound)) << baresip.output();
    EXPECT_TRUE(rig.ua.callInfo(call.id)->localHold);
    // baresip answered recvonly: it sends nothing and we play nothing.
    EXPECT_TRUE(heardEventually(*call.media, false));

    ASSERT_TRUE(rig.ua.unholdCall(call.id));
    ASSERT_TRUE(calltest::eventually([&] { return call.media->direction() == 0; }, kBound)) << baresip.output();
    EXPECT_TRUE(heardEventually(*call.media, true)) << baresip.output();
    EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
    rig.ua.hangupCall(call.id);
    rig.listener->waitState(call.id, CallState::Terminated, kBound);
    baresip.kill();
}

TEST(BaresipHold, BaresipHoldsUsAndResumes) {
    if (!test::PeerProcess::installed(test::kBaresip)) GTEST_SKIP() << "baresip is not installed";
    incomingtest::Rig rig(holdConfig());
    ASSERT_TRUE(rig.started);
    test::PeerProcess baresip("velmora-baresip-held");
    Call call = answerBaresip(rig, baresip);
    ASSERT_NE(call.id, -1) << baresip.output();
    ASSERT_TRUE(call.media);
    ASSERT_TRUE(heardEventually(*call.media, true)) << baresip.output();

    ASSERT_TRUE(commandUntil(call.controlPort, "hold", [&] { return rig.ua.callInfo(call.id)->remoteHold; }))
        << baresip.output();
    // We answered recvonly: we send nothing and still play what it sends.
    EXPECT_EQ(call.media->direction(), 2);

    ASSERT_TRUE(commandUntil(call.controlPort, "resume", [&] { return !rig.ua.callInfo(call.id)->remoteHold; }))
        << baresip.output();
    EXPECT_EQ(call.media->direction(), 0);
    EXPECT_TRUE(heardEventually(*call.media, true)) << baresip.output();
    rig.ua.hangupCall(call.id);
    rig.listener->waitState(call.id, CallState::Terminated, kBound);
    baresip.kill();
}

}  // namespace baresip_hold_peer_test
}  // namespace
}  // namespace qvsip
