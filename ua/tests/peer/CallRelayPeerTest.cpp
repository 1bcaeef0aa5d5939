// Our outgoing call through a sipp media relay whose 183 and 200 carry
// different To tags while one RTP stream (sipp's rtp_stream, one SSRC) flows
// from its one media address: the far end's audio plays on after the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "PeerPlayout.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"
#include "media/MediaSession.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace call_relay_peer_test {

using namespace std::chrono_literals;
using outtest::Caller;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
constexpr size_t kBlock = test::kPlayoutBlock;

UserAgentConfig peerConfig() { return test::withTimers(outtest::callConfig(), 150ms, 1200ms); }

TEST(SippRelay, AnswerInAnotherDialogPlaysTheRelaysStreamOn) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    test::PeerProcess sipp("velmora-sipp-relay");
    test::writeToneStream(sipp.folder() + "/relay.ulaw");
    const test::SippRun run{.scenario = "call_out_relay_retag_uas.xml",
                            .port = test::freeLoopbackPort(),
                            .mediaPort = test::sippMediaPort()};
    ASSERT_TRUE(sipp.start(test::kSipp, test::sippArguments(run)));
    ASSERT_TRUE(test::waitUntil([&] { return test::udpPortListed(run.port); }, 10000ms)) << sipp.output();

    Caller caller("127.0.0.1:" + std::to_string(run.port), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing, kBound)) << sipp.output();

    // Early media until the relay's 200 arrives.
    test::Playout playout;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            if (!playout.media) playout.media = caller.ua.callMedia(id);
            if (playout.media) playout.follow();
            return caller.ua.callInfo(id).value_or(CallInfo{}).state == CallState::Connected;
        },
        kBound))
        << sipp.output();
    ASSERT_NE(playout.media, nullptr);
    ASSERT_EQ(caller.ua.callMedia(id), playout.media);
    const RtpStats atAnswer = playout.media->rtpSession().stats();
    ASSERT_GT(atAnswer.packetsReceived, 0u) << "the relay's early media never arrived";
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "relayB");

    // The same stream plays on in the answered call: far more than what the
    // jitter buffer held at the answer.
    const size_t decodedEarly = playout.decoded;
    const bool played = test::waitUntil(
        [&] {
            playout.follow();
            return playout.decoded - decodedEarly >= 25 * kBlock;
        },
        kBound);
    const RtpStats after = playout.media->rtpSession().stats();
    EXPECT_TRUE(played) << "decoded after the answer: " << playout.decoded - decodedEarly
                        << ", dropped: " << after.packetsDropped - atAnswer.packetsDropped;
    EXPECT_EQ(after.remoteSsrc, atAnswer.remoteSsrc);
    EXPECT_EQ(playout.media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", run.mediaPort));

    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

}  // namespace call_relay_peer_test
}  // namespace
}  // namespace qvsip
