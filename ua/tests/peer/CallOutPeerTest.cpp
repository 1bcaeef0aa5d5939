// Our outgoing calls against sipp as the called side, with scenarios of our
// own: ring and answer, refusals, digest challenges, the no-answer limit,
// CANCEL crossed by a 200 or ignored, a fork's 200 after the 487 of our
// CANCEL, a far end that moves with its re-INVITE, a forked INVITE answered
// twice, early
// media from one fork and the answer from another (with reliable provisionals
// from both), and
// failover to the second server that dnsmasq's SRV records name, which the
// next calls go to at once while the first is held back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "SippPeer.h"
#include "foundation/UdpSocket.h"
#include "media/MediaSession.h"
#include "media/RtpPacket.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace call_out_peer_test {

using namespace std::chrono_literals;
using outtest::Caller;

const char* kDnsmasq = "/usr/sbin/dnsmasq";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// T1 of 150 ms: 64 x T1 is 9.6 s. A shorter T1 retransmits toward sipp while a
// loaded machine still works on the first copy, which sipp's one-message
// retransmission memory does not always absorb.
UserAgentConfig peerConfig() { return test::withTimers(outtest::callConfig(), 150ms, 1200ms); }

// sipp as the called side on free ports, running one scenario for one call.
test::SippPeer startUas(const std::string& file) {
    return test::SippPeer("velmora-sipp-callout", {.scenario = file,
                                                   .port = test::freeLoopbackPort(),
                                                   .mediaPort = test::sippMediaPort()});
}

// dnsmasq on a free loopback port with the called domain's two SRV records:
// the first server by priority, then the second. The port it answers on, 0
// when it does not.
uint16_t serveFarTest(test::PeerProcess& dnsmasq, uint16_t firstPort, uint16_t secondPort) {
    const uint16_t dnsPort = test::freeLoopbackPort();
    if (dnsPort == 0) return 0;
    std::vector<std::string> args{
        "--keep-in-foreground", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
        "--local=/test/",
        "--srv-host=_sip._udp.far.test,127.0.0.1," + std::to_string(firstPort) + ",0,0",
        "--srv-host=_sip._udp.far.test,127.0.0.1," + std::to_string(secondPort) + ",10,0",
    };
    if (geteuid() == 0) args.push_back("--user=root");
    if (!dnsmasq.start(kDnsmasq, std::move(args))) return 0;
    if (!test::waitUntil([&] { return test::udpPortListed(dnsPort); }, 10000ms)) return 0;
    return dnsPort;
}

UserAgentConfig farTestConfig(uint16_t dnsPort) {
    UserAgentConfig config = peerConfig();
    config.useDns = true;
    config.dnsServers = {"127.0.0.1:" + std::to_string(dnsPort)};
    return config;
}

class SippCallOut : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    }

    std::vector<CallState> states(Caller& caller, int id) {
        std::vector<CallState> found;
        for (const auto& report : caller.reports(id)) found.push_back(report.info.state);
        return found;
    }
};

TEST_F(SippCallOut, RingsAnswersAndEndsWithBye) {
    auto sipp = startUas("call_out_ring_answer_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
    EXPECT_EQ(caller.last(id, CallState::Ringing).statusCode, 180);
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).codec, "PCMU");
    EXPECT_NE(caller.ua.callMedia(id), nullptr);

    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing, CallState::Connected,
                                                          CallState::Disconnecting, CallState::Terminated}));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

TEST_F(SippCallOut, BusyEndsTheCall) {
    auto sipp = startUas("call_out_busy_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 486);
    EXPECT_EQ(end.reason, "Busy Here");
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

TEST_F(SippCallOut, ChallengedInviteIsAnsweredWithVerifiedDigest) {
    for (const char* file : {"call_out_challenge_uas.xml", "call_out_proxy_challenge_uas.xml"}) {
        SCOPED_TRACE(file);
        auto sipp = startUas(file);
        ASSERT_TRUE(sipp.listening()) << sipp.output();
        Caller caller(sipp.hostPort(), peerConfig());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
        caller.ua.hangupCall(id);
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
        EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    }
}

// The far end, or a proxy before it, challenges our BYE: the BYE goes again
// with credentials and the next CSeq, and the far end ends the call.
TEST_F(SippCallOut, ChallengedByeGoesAgainWithCredentials) {
    for (const char* file : {"call_out_bye_challenge_uas.xml", "call_out_bye_proxy_challenge_uas.xml"}) {
        SCOPED_TRACE(file);
        auto sipp = startUas(file);
        ASSERT_TRUE(sipp.listening()) << sipp.output();
        Caller caller(sipp.hostPort(), peerConfig());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
        caller.ua.hangupCall(id);
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << sipp.output();
        EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    }
}

TEST_F(SippCallOut, UnansweredCallIsCancelledAtTheNoAnswerLimit) {
    auto sipp = startUas("call_out_no_answer_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    UserAgentConfig config = peerConfig();
    config.noAnswerTimeoutSec = 1;
    Caller caller(sipp.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << sipp.output();
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 487);
    EXPECT_EQ(end.reason, "Request Terminated");
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing,
                                                          CallState::Disconnecting, CallState::Terminated}));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

TEST_F(SippCallOut, TwoHundredCrossingTheCancelGetsAckAndBye) {
    auto sipp = startUas("call_out_cancel_race_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing, kBound)) << sipp.output();
    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << sipp.output();
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing,
                                                          CallState::Disconnecting, CallState::Terminated}));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

TEST_F(SippCallOut, IgnoredCancelEndsTheCallAfter64T1) {
    auto sipp = startUas("call_out_ignore_cancel_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing, kBound)) << sipp.output();
    caller.ua.hangupCall(id);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 408);
    EXPECT_EQ(end.reason, "Request Timeout");
    EXPECT_TRUE(caller.ua.calls().empty());
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

// sipp checks the tag and target of every ACK and BYE it receives.
TEST_F(SippCallOut, SecondForkIsAcknowledgedAndEndedOnItsOwnDialog) {
    auto sipp = startUas("call_out_fork_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
    // Fork B's BYE leaves before ours for fork A.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto& core = caller.core();
            return core.loop.invoke([&] {
                const auto* call = core.findCall(id);
                const auto* answered = call ? core.findAnsweredInvite(call->callId, call->localTag) : nullptr;
                return answered && answered->endedForks.size() == 1;
            });
        },
        10000ms));
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "forkA");
    caller.ua.hangupCall(id);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

// The media of two forks as plain sockets of the test: each sends RTP with
// its own SSRC and counts what we send it.
struct ForkMedia {
    static constexpr uint32_t kSsrcA = 0xAAAA0001;
    static constexpr uint32_t kSsrcB = 0xBBBB0002;

    UdpSocket a, b;
    uint16_t sequenceA = 1, sequenceB = 1;

    bool open() {
        for (UdpSocket* socket : {&a, &b}) {
            if (!socket->open(false) || !socket->bind(*SocketAddress::parse("127.0.0.1", 0))) return false;
        }
        return true;
    }
    std::vector<std::string> ports() const {
        return {"-set", "portA", std::to_string(a.localAddress().port()), "-set", "portB",
                std::to_string(b.localAddress().port())};
    }
    void play(bool forkA, uint16_t ourPort) {
        RtpPacket packet;
        packet.payloadType = 0;
        uint16_t& sequence = forkA ? sequenceA : sequenceB;
        packet.sequence = sequence++;
        packet.timestamp = packet.sequence * 160u;
        packet.ssrc = forkA ? kSsrcA : kSsrcB;
        packet.payload.assign(160, forkA ? 0x11 : 0x22);
        const std::vector<uint8_t> bytes = packet.serialize();
        (forkA ? a : b).sendTo(bytes.data(), bytes.size(), *SocketAddress::parse("127.0.0.1", ourPort));
    }
    // RTP packets of ours that arrived, waiting for the first at most waitMs.
    static int received(UdpSocket& socket, int waitMs) {
        int count = 0;
        char buffer[2048];
        SocketAddress from;
        for (int size = socket.recvFrom(buffer, sizeof buffer, from, waitMs); size > 0;
             size = socket.recvFrom(buffer, sizeof buffer, from, 0)) {
            if (size >= 12 && (static_cast<unsigned char>(buffer[0]) >> 6) == 2) ++count;
        }
        return count;
    }
};

// Fork A plays early media until the call is answered; then, while A still
// plays (the proxy's CANCEL has not reached it), fork B plays too. Every
// packet we send from our first one at B on goes to B, and B is the source
// we play.
void expectMediaFollowsForkB(Caller& caller, int id, ForkMedia& forks) {
    const std::vector<int16_t> block(160, 1000);
    const auto end = std::chrono::steady_clock::now() + kBound;
    auto connected = [&] { return caller.ua.callInfo(id).value_or(CallInfo{}).state == CallState::Connected; };
    std::shared_ptr<MediaSession> media;
    while (!connected() && std::chrono::steady_clock::now() < end) {
        if (!media) media = caller.ua.callMedia(id);
        if (media) {
            forks.play(true, media->rtpSession().localPort());
            media->writeAudio(block.data(), block.size());
        }
        ForkMedia::received(forks.a, 20);
    }
    ASSERT_TRUE(connected());
    media = caller.ua.callMedia(id);
    ASSERT_NE(media, nullptr);
    const uint16_t ourPort = media->rtpSession().localPort();

    bool reachedB = false;
    while (!reachedB && std::chrono::steady_clock::now() < end) {
        forks.play(true, ourPort);
        forks.play(false, ourPort);
        media->writeAudio(block.data(), block.size());
        reachedB = ForkMedia::received(forks.b, 20) > 0;
    }
    ASSERT_TRUE(reachedB) << "sent to A meanwhile: " << ForkMedia::received(forks.a, 0);
    ForkMedia::received(forks.a, 0);  // what left before the answer took effect

    const RtpStats before = media->rtpSession().stats();
    int atA = 0, atB = 0;
    for (int round = 0; round < 50; ++round) {
        forks.play(true, ourPort);
        forks.play(false, ourPort);
        media->writeAudio(block.data(), block.size());
        atB += ForkMedia::received(forks.b, 20);
        atA += ForkMedia::received(forks.a, 0);
    }
    atB += ForkMedia::received(forks.b, 200);
    atA += ForkMedia::received(forks.a, 0);
    const RtpStats after = media->rtpSession().stats();
    EXPECT_EQ(atA, 0);
    EXPECT_EQ(static_cast<uint64_t>(atB), after.packetsSent - before.packetsSent);
    EXPECT_EQ(after.remoteSsrc, ForkMedia::kSsrcB);
    EXPECT_GE(after.packetsReceived - before.packetsReceived, 40u);
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
}

// Calls a sipp UAS whose fork B answers while fork A's RTP goes on: the call
// and all its media are B's.
void callWhereForkBAnswers(const char* scenario) {
    ForkMedia forks;
    ASSERT_TRUE(forks.open());
    auto sipp = test::SippPeer("velmora-sipp-callout", {.scenario = scenario,
                                                        .port = test::freeLoopbackPort(),
                                                        .mediaPort = test::sippMediaPort(),
                                                        .extra = forks.ports()});
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing, kBound)) << sipp.output();
    expectMediaFollowsForkB(caller, id, forks);
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "forkB");

    caller.ua.hangupCall(id);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

// Fork A sends early media, fork B answers 200 with its own SDP whose o=
// version equals A's: the call is B's, and so is the media, though A's RTP
// goes on arriving.
TEST_F(SippCallOut, SecondForkAnswerCarriesTheMedia) {
    callWhereForkBAnswers("call_out_fork_early_uas.xml");
}

// Both forks send reliable 183s with answers (sipp checks each PRACK's
// dialog and RAck), fork B answers 200 without SDP: the call takes B's early
// answer and its media goes to B while A's still arrives.
TEST_F(SippCallOut, ReliableForksArePrackedAndTheAnsweringForkKeepsItsAnswer) {
    callWhereForkBAnswers("call_out_fork_reliable_uas.xml");
}

// Fork A sends early media, fork B answers 200 without SDP: B's dialog has no
// answer, so its 200 is acknowledged and the call ends with a BYE to B.
TEST_F(SippCallOut, SecondForkWithoutAnswerIsAcknowledgedAndEnded) {
    calltest::LogCapture log;
    auto sipp = startUas("call_out_fork_no_answer_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << sipp.output();
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing,
                                                          CallState::Disconnecting, CallState::Terminated}));
    const std::string prefix = "call " + std::to_string(id);
    EXPECT_TRUE(log.contains(prefix + ": the 2xx of fork forkB has no answer; the early answer came from fork forkA"));
    EXPECT_TRUE(log.contains(prefix + ": unusable answer SDP, hanging up"));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

// Fork A answers our CANCEL's INVITE with 487, then fork B with a 200 that
// crossed it (a forking proxy forwards every 2xx): sipp checks that B's 200
// gets its ACK and a BYE in B's own dialog, though the call is over.
TEST_F(SippCallOut, AForksTwoHundredAfterTheCancelled487GetsAckAndBye) {
    auto sipp = startUas("call_out_cancel_late_fork_uas.xml");
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    // Both forks ring before the CANCEL: sipp takes a CANCEL that comes
    // while it still has a message to send as unexpected.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return caller.onCall(id, [](auto* call) {
                return call && call->dialogOf("forkA") != nullptr && call->dialogOf("forkB") != nullptr;
            });
        },
        kBound))
        << sipp.output();
    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << sipp.output();
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 487);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    EXPECT_TRUE(caller.ua.calls().empty()) << "the late 200 made a call again";
}

// A far end reached directly, without a proxy or a Record-Route, moves with
// its re-INVITE's Contact to another port: our BYE goes there (RFC 3261
// section 12.2.1.1), where a second sipp answers it.
TEST_F(SippCallOut, ByeFollowsTheFarEndsReinviteToItsNewAddress) {
    test::SippPeer moved("velmora-sipp-callout", {.scenario = "call_out_moved_bye_uas.xml",
                                                  .port = test::freeLoopbackPort()});
    ASSERT_TRUE(moved.listening()) << moved.output();
    const uint16_t port = test::freeLoopbackPortBesides({moved.port()});
    test::SippPeer sipp("velmora-sipp-callout",
                        {.scenario = "call_out_moved_reinvite_uas.xml",
                         .port = port,
                         .mediaPort = test::sippMediaPort(),
                         .extra = {"-key", "movedport", std::to_string(moved.port())}});
    ASSERT_TRUE(sipp.listening()) << sipp.output();
    Caller caller(sipp.hostPort(), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << sipp.output();
    // The re-INVITE is answered and our 200 acknowledged: that run is over.
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    EXPECT_TRUE(test::waitUntil(
        [&] { return caller.onCall(id, [](auto* call) { return call && call->ackWaitTimer == 0; }); }, kBound))
        << "the re-INVITE's ACK was not taken";
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call ? call->remoteTarget.hop.address.port() : 0; }),
              moved.port());

    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound)) << moved.output();
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    EXPECT_EQ(moved.wait(kBound), 0) << moved.output();
}

// The called domain has two SRV records; the first server refuses with 503,
// the second answers.
TEST_F(SippCallOut, ServiceUnavailableFailsOverToTheSecondSrvTarget) {
    if (!test::PeerProcess::installed(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
    auto refusing = startUas("call_out_unavailable_uas.xml");
    auto answering = startUas("call_out_answer_uas.xml");
    ASSERT_TRUE(refusing.listening() && answering.listening());

    test::PeerProcess dnsmasq("velmora-dnsmasq-callout");
    const uint16_t dnsPort = serveFarTest(dnsmasq, refusing.port(), answering.port());
    ASSERT_NE(dnsPort, 0) << dnsmasq.output();

    calltest::LogCapture log;
    Caller caller("far.test", farTestConfig(dnsPort));
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << refusing.output();
    EXPECT_TRUE(log.contains("call " + std::to_string(id) + ": trying next server UDP:127.0.0.1:" +
                             std::to_string(answering.port())));
    caller.ua.hangupCall(id);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
    EXPECT_EQ(refusing.wait(kBound), 0) << refusing.output();
    EXPECT_EQ(answering.wait(kBound), 0) << answering.output();
    dnsmasq.stop();
}

// The called domain's first SRV target is silent. The first call waits out
// Timer B there and moves on; the next ones go to the second target at once,
// without a copy to the first; once the first is let back (its hold-off
// over) and answers, it takes the calls again.
TEST_F(SippCallOut, ASilentFirstSrvTargetIsPassedOverByTheNextCalls) {
    if (!test::PeerProcess::installed(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
    UdpSocket silent;
    ASSERT_TRUE(silent.open(false) && silent.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const uint16_t firstPort = silent.localAddress().port();
    test::SippPeer second("velmora-sipp-callout", {.scenario = "call_out_answer_uas.xml",
                                                   .port = test::freeLoopbackPort(),
                                                   .mediaPort = test::sippMediaPort(),
                                                   .calls = 3});
    ASSERT_TRUE(second.listening()) << second.output();

    test::PeerProcess dnsmasq("velmora-dnsmasq-callout");
    const uint16_t dnsPort = serveFarTest(dnsmasq, firstPort, second.port());
    ASSERT_NE(dnsPort, 0) << dnsmasq.output();

    calltest::LogCapture log;
    Caller caller("far.test", farTestConfig(dnsPort));
    ASSERT_TRUE(caller.ready);
    auto callAndHangUp = [&](uint16_t answeringPort) {
        const int id = caller.ua.makeCall(1, "bob");
        EXPECT_TRUE(caller.waitState(id, CallState::Connected, kBound)) << second.output();
        const bool movedOn = log.contains("call " + std::to_string(id) + ": trying next server UDP:127.0.0.1:" +
                                          std::to_string(answeringPort));
        caller.ua.hangupCall(id);
        EXPECT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
        EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
        return movedOn;
    };
    // What reached the silent server so far; nothing more can come, the
    // INVITE that went there (if one did) having gone before the answer.
    auto copiesAtTheFirst = [&] {
        int copies = 0;
        uint8_t buffer[4096];
        SocketAddress from;
        while (copies < 100 && silent.recvFrom(buffer, sizeof buffer, from, 0) > 0) ++copies;
        return copies;
    };

    EXPECT_TRUE(callAndHangUp(second.port()));
    EXPECT_GT(copiesAtTheFirst(), 0);
    for (int call = 2; call <= 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_FALSE(callAndHangUp(second.port()));
        EXPECT_EQ(copiesAtTheFirst(), 0);
    }
    EXPECT_EQ(second.wait(kBound), 0) << second.output();

    silent.close();
    test::SippPeer first("velmora-sipp-callout", {.scenario = "call_out_answer_uas.xml",
                                                  .port = firstPort,
                                                  .mediaPort = test::sippMediaPort()});
    ASSERT_TRUE(first.listening()) << first.output();
    // The five minutes of its hold-off, as if they had passed.
    caller.core().loop.invoke([&] { caller.core().serverHoldOff = ServerHoldOff(); });
    EXPECT_FALSE(callAndHangUp(firstPort));
    EXPECT_EQ(first.wait(kBound), 0) << first.output();
    dnsmasq.stop();
}

}  // namespace call_out_peer_test
}  // namespace
}  // namespace qvsip
