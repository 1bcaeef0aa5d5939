// Reliable provisional responses, glare and session timers against sipp
// with scenarios of our own: a caller requiring 100rel, with and without an
// offer, a called side that sends a reliable 183, crossing re-INVITEs
// answered 491 both ways, a session we refresh by UPDATE, once refused, a
// peer that stops refreshing, and a peer that holds us at session level.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "IncomingTestSupport.h"
#include "OutgoingTestSupport.h"
#include "PeerPlayout.h"
#include "SippPeer.h"
#include "foundation/SocketAddress.h"
#include "foundation/tests/PeerProcess.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace call_feature_peer_test {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
// sipp's signalling port, of 25100-25119.
uint16_t freeSippPort() { return test::freePortIn(25100, 25120, false); }

// sipp's media port, of 25120-25149, with its RTCP and video echo ports.
uint16_t freeSippMediaPort() { return test::freePortsIn(25120, 25150, 2); }

test::SippRun sippRun(const std::string& file, uint16_t port, uint16_t media, const std::string& remote = {}) {
    return {.scenario = file, .port = port, .mediaPort = media, .remote = remote, .timeout = "20s"};
}

struct CallerCase {
    const char* scenario;
    int32_t minSE;
    // What the test does with the announced call, on its own thread.
    std::function<void(incomingtest::Rig&, int id)> act;
    const char* endReason;
};

void answerAtOnce(incomingtest::Rig& rig, int id) { EXPECT_TRUE(rig.ua.answerCall(id)); }

// The 200 must not cross the PRACK: sipp takes it only after its PRACK.
void answerAfterPrack(incomingtest::Rig& rig, int id) {
    EXPECT_TRUE(calltest::eventually(
        [&] {
            return rig.onLoop([&](UserAgent::Impl& core) {
                const auto* call = core.findCall(id);
                return call && call->localRSeq != 0 && !call->reliable1xxPending;
            });
        },
        kBound));
    EXPECT_TRUE(rig.ua.answerCall(id));
}

void answerThenHold(incomingtest::Rig& rig, int id) {
    ASSERT_TRUE(rig.ua.answerCall(id));
    ASSERT_TRUE(rig.listener->waitState(id, CallState::Connected, kBound));
    EXPECT_TRUE(rig.ua.holdCall(id));
}

TEST(SippCallFeatures, CallerScenarioTable) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const CallerCase cases[] = {
        {"prack_in_uac.xml", 90, answerAfterPrack, "Remote hangup"},
        {"reoffer_glare_uac.xml", 90, answerThenHold, "Remote hangup"},
        {"timer_refresh_uac.xml", 1, answerAtOnce, "Remote hangup"},
        {"timer_refresh_refused_uac.xml", 1, answerAtOnce, "Remote hangup"},
        {"timer_expire_uac.xml", 1, answerAtOnce, "Session timer expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // sipp keeps one copy of each message: no retransmission of ours may
        // arrive while it still has something to send.
        UserAgentConfig config = test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms);
        config.minSE = c.minSE;
        incomingtest::Rig rig(config);
        ASSERT_TRUE(rig.started);
        const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
        test::SippPeer sipp("velmora-sipp-features", sippRun(c.scenario, freeSippPort(), freeSippMediaPort(),
                                                             "127.0.0.1:" + std::to_string(ours.port())));
        ASSERT_TRUE(sipp.started());

        auto info = rig.listener->waitIncoming(1, kBound);
        ASSERT_TRUE(info) << sipp.output();
        c.act(rig, info->id);
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
        auto end = rig.listener->waitState(info->id, CallState::Terminated, kBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->reason, c.endReason);
    }
}

// Our PRACK of sipp's reliable 183, once as it is and once challenged by
// 407 and sent again with credentials.
TEST(SippCallFeatures, OurCallPracksAReliable183) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    for (const char* scenario : {"prack_out_uas.xml", "prack_out_challenge_uas.xml"}) {
        SCOPED_TRACE(scenario);
        test::SippPeer sipp("velmora-sipp-features-out", sippRun(scenario, freeSippPort(), freeSippMediaPort()));
        ASSERT_TRUE(sipp.started());
        ASSERT_TRUE(sipp.listening());
        UserAgentConfig config = outtest::callConfig();
        config.t1 = 500ms;
        outtest::Caller caller(sipp.hostPort(), config);
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_GT(id, 0);
        ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
        EXPECT_TRUE(caller.ua.hangupCall(id));
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
        EXPECT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    }
}

// The RTP packets our media sends of one second of audio written into it.
uint64_t packetsSentOfASecond(MediaSession& media) {
    const std::vector<int16_t> block(160, 1000);
    const uint64_t before = media.rtpSession().stats().packetsSent;
    for (int i = 0; i < 50; ++i) media.writeAudio(block.data(), block.size());
    return media.rtpSession().stats().packetsSent - before;
}

// What the phone shows of a call and which way its media runs.
struct HoldView {
    bool localHold;
    bool remoteHold;
    int direction;
    bool operator==(const HoldView&) const = default;
};

// sipp holds us with a=sendonly before its m-line, holds on through our own
// hold and resume (answered at session level too), then resumes.
TEST(SippCallFeatures, HoldAtSessionLevelStopsOurSendingUntilThePeerResumes) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    incomingtest::Rig rig(test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms));
    ASSERT_TRUE(rig.started);
    const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
    test::SippPeer sipp("velmora-sipp-features-hold",
                        sippRun("hold_session_level_uac.xml", freeSippPort(), freeSippMediaPort(),
                                "127.0.0.1:" + std::to_string(ours.port())));
    ASSERT_TRUE(sipp.started());
    const auto info = rig.listener->waitIncoming(1, kBound);
    ASSERT_TRUE(info) << sipp.output();
    const int id = info->id;
    ASSERT_TRUE(rig.ua.answerCall(id));
    const auto view = [&] {
        const CallInfo call = rig.ua.callInfo(id).value_or(CallInfo{});
        const auto media = rig.ua.callMedia(id);
        return HoldView{call.localHold, call.remoteHold, media ? media->direction() : -1};
    };
    const auto reaches = [&](HoldView wanted) { return calltest::eventually([&] { return view() == wanted; }, kBound); };

    ASSERT_TRUE(reaches({false, true, 2})) << sipp.output();
    const auto media = rig.ua.callMedia(id);
    EXPECT_EQ(packetsSentOfASecond(*media), 0u);

    ASSERT_TRUE(rig.ua.holdCall(id));
    ASSERT_TRUE(reaches({true, true, 3})) << sipp.output();
    ASSERT_TRUE(rig.ua.unholdCall(id));
    ASSERT_TRUE(reaches({false, true, 2})) << sipp.output();
    EXPECT_EQ(packetsSentOfASecond(*media), 0u);

    // Our INFO lets sipp resume.
    ASSERT_TRUE(rig.ua.sendDtmf(id, "1", DtmfMethod::SipInfo));
    ASSERT_TRUE(reaches({false, false, 0})) << sipp.output();
    EXPECT_EQ(packetsSentOfASecond(*media), 50u);
    EXPECT_TRUE(rig.ua.hangupCall(id));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    EXPECT_TRUE(rig.listener->waitState(id, CallState::Terminated, kBound));
}

// A late-offer caller that requires 100rel: our reliable 180 offers, its
// PRACK answers, and the audio flows both ways: sipp's tone plays here and
// ours goes to the address of its answer.
TEST(SippCallFeatures, ALateOfferCallerAnswersOurReliable180InItsPrack) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    incomingtest::Rig rig(test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms));
    ASSERT_TRUE(rig.started);
    const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
    test::PeerProcess sipp("velmora-sipp-features-late-offer");
    test::writeToneStream(sipp.folder() + "/tone.ulaw");
    const test::SippRun run = sippRun("prack_offer_uac.xml", freeSippPort(), freeSippMediaPort(),
                                      "127.0.0.1:" + std::to_string(ours.port()));
    ASSERT_TRUE(sipp.start(test::kSipp, test::sippArguments(run)));
    const auto info = rig.listener->waitIncoming(1, kBound);
    ASSERT_TRUE(info) << sipp.output();
    const int id = info->id;
    // Asked at once; the 200 waits for the PRACK.
    ASSERT_TRUE(rig.ua.answerCall(id));
    ASSERT_TRUE(rig.listener->waitState(id, CallState::Connected, kBound)) << sipp.output();

    test::Playout playout{rig.ua.callMedia(id)};
    ASSERT_NE(playout.media, nullptr);
    const bool heard = test::waitUntil(
        [&] {
            playout.follow();
            return playout.decoded >= 25 * test::kPlayoutBlock;
        },
        kBound);
    EXPECT_TRUE(heard) << "decoded: " << playout.decoded << sipp.output();
    EXPECT_EQ(playout.media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", run.mediaPort));
    EXPECT_EQ(packetsSentOfASecond(*playout.media), 50u);

    EXPECT_TRUE(rig.ua.hangupCall(id));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    const auto end = rig.listener->waitState(id, CallState::Terminated, kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 200);
}

}  // namespace call_feature_peer_test
}  // namespace
}  // namespace qvsip
