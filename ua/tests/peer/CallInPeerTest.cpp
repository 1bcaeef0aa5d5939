// Calls to us from sipp with scenarios of our own: with and without an offer
// in the INVITE, an ACK that leaves our offer unanswered, BYEs that name the
// dialog wrongly, and a CANCEL while we ring.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "IncomingTestSupport.h"
#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"

namespace qvsip {
namespace {
namespace call_in_peer_test {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// The standard T1 and T2: a 200 retransmitted after sipp sent its next
// request (a late ACK on a loaded machine) is a message its script does not
// expect. No test here waits for a transaction to time out.
UserAgentConfig peerConfig() { return test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms); }

struct CallInCase {
    const char* scenario;
    bool answer;
    // The states reported for the call after it was announced, and its end.
    std::vector<CallState> states;
    int endStatus;
    const char* endReason;
};

const CallInCase kCases[] = {
    {"call_in_offer_uac.xml", true, {CallState::Connected, CallState::Terminated}, 200, "Remote hangup"},
    {"call_in_no_offer_uac.xml", true, {CallState::Connected, CallState::Terminated}, 200, "Remote hangup"},
    {"call_in_ack_without_answer_uac.xml", true,
     {CallState::Connected, CallState::Disconnecting, CallState::Terminated}, 200, "BYE completed"},
    {"call_in_wrong_tag_bye_uac.xml", true, {CallState::Connected, CallState::Terminated}, 200, "Remote hangup"},
    {"call_in_cancel_uac.xml", false, {CallState::Terminated}, 487, "Cancelled"},
};

TEST(SippCallIn, ScenarioTable) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.scenario);
        incomingtest::Rig rig(peerConfig());
        ASSERT_TRUE(rig.started);
        if (c.answer) {
            // Answered as soon as it is announced, on the loop thread.
            rig.listener->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });
        }

        const uint16_t port = test::freeLoopbackPort();
        const uint16_t media = test::sippMediaPort();
        const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
        test::SippPeer sipp("velmora-sipp-callin", {.scenario = c.scenario,
                                                    .port = port,
                                                    .mediaPort = media,
                                                    .remote = "127.0.0.1:" + std::to_string(ours.port()),
                                                    .timeout = "20s"});
        ASSERT_TRUE(sipp.started());
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();

        auto info = rig.listener->waitIncoming(1, kBound);
        ASSERT_TRUE(info);
        auto end = rig.listener->waitState(info->id, CallState::Terminated, kBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, c.endStatus);
        EXPECT_EQ(end->reason, c.endReason);
        std::vector<CallState> states;
        for (const auto& s : rig.listener->states()) states.push_back(s.info.state);
        EXPECT_EQ(states, c.states);
        EXPECT_TRUE(rig.ua.calls().empty());
    }
}

}  // namespace call_in_peer_test
}  // namespace
}  // namespace qvsip

namespace qvsip {
namespace {
namespace call_in_peer_test {

// A caller that reaches us straight challenges our BYE with the realm the
// account's registrar challenges with: it is no server of the account and
// gets no digest of the password (the registrar's own challenge is still
// answered); the BYE ends with its 401.
TEST(SippCallIn, AHostileCallersChallengeOfOurByeGetsNoCredentials) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    test::ScriptedRegistrar registrar([](const SipMessage& request, int) {
        if (!request.hasHeader("Authorization")) {
            return std::vector<SipMessage>{test::answer(
                request, 401, {{"WWW-Authenticate", "Digest realm=\"provider.test\", nonce=\"r1\", qop=\"auth\""}})};
        }
        return std::vector<SipMessage>{test::accept(request)};
    });
    incomingtest::Rig rig(peerConfig(), false);
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(rig.ua.addLine(test::lineTo(registrar.hostPort())), 1);
    ASSERT_TRUE(registrar.waitForRequests(2, kBound));
    EXPECT_TRUE(registrar.requests()[1].hasHeader("Authorization"));
    rig.listener->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });

    const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
    test::SippPeer sipp("velmora-sipp-callin-bye", {.scenario = "call_in_bye_challenge_uac.xml",
                                                    .port = test::freeLoopbackPort(),
                                                    .mediaPort = test::sippMediaPort(),
                                                    .remote = "127.0.0.1:" + std::to_string(ours.port()),
                                                    .timeout = "20s"});
    ASSERT_TRUE(sipp.started());
    auto info = rig.listener->waitIncoming(1, kBound);
    ASSERT_TRUE(info);
    ASSERT_TRUE(rig.listener->waitState(info->id, CallState::Connected, kBound));
    rig.ua.hangupCall(info->id);
    auto end = rig.listener->waitState(info->id, CallState::Terminated, kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 401);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

}  // namespace call_in_peer_test
}  // namespace
}  // namespace qvsip
