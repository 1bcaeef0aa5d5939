// The engine's Exit against sipp as the far end of a call: the BYE that the
// shutdown sends is challenged, goes again with credentials that sipp
// verifies, and only then ends the call.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "EngineTestSupport.h"
#include "ua/tests/peer/SippPeer.h"

namespace qvsoftphone {
namespace {
namespace exit_sipp_peer_test {

using namespace std::chrono_literals;
using namespace test;

TEST(SippExit, TheByeAtShutdownAnswersItsChallengeAndEndsTheCall) {
    if (!qvsip::test::PeerProcess::installed(qvsip::test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    // Its BYE must come twice: CSeq 2 without credentials, CSeq 3 with them.
    qvsip::test::SippPeer sipp("velmora-sipp-exit", {.scenario = "call_out_bye_challenge_uas.xml",
                                                     .port = qvsip::test::freeLoopbackPort(),
                                                     .mediaPort = qvsip::test::sippMediaPort()});
    ASSERT_TRUE(sipp.listening()) << sipp.output();

    auto events = std::make_shared<EventLog>();
    SoftphoneEngine engine{std::make_unique<VirtualAudioDevice>(nullptr, nullptr)};
    engine.setListener(events);
    SoftphoneConfig config = loopbackConfig();
    config.line.domain = sipp.hostPort();
    config.line.password = "s3cret-pw";
    config.line.registerEnabled = false;
    config.voicemailSubscribe = false;
    ASSERT_TRUE(engine.start(config));
    const int id = engine.makeCall("bob");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events->waitForState(id, CallState::Connected)) << sipp.output();

    EXPECT_TRUE(engine.shutdown(3000));
    EXPECT_FALSE(engine.isStarted());
    EXPECT_EQ(sipp.wait(20s), 0) << sipp.output();
}

}  // namespace exit_sipp_peer_test
}  // namespace
}  // namespace qvsoftphone
