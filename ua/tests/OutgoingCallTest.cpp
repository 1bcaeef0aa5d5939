// Outgoing calls against a scripted far end on loopback: the INVITE, its
// provisional and final responses, the ACK, digest retries, failover over
// resolved targets, early media, reliable provisionals, forks and the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "OutgoingTestSupport.h"
#include "foundation/TextUtil.h"
#include "foundation/tests/UnresolvableHost.h"
#include "media/IceCandidate.h"
#include "media/SdesCrypto.h"
#include "media/tests/IceLoopbackHarness.h"
#include "media/SrtpKeys.h"
#include "sip/tests/TransportTestSupport.h"
#include "sip/Digest.h"
#include "sip/DnsMessage.h"
#include "sip/tests/DnsScriptedServer.h"
#include "sip/tests/DnsTestMessages.h"

namespace qvsip {
namespace {
namespace outgoing_call_test {

using namespace std::chrono_literals;
using outtest::answerSdp;
using outtest::branchOf;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;

constexpr const char* kRealm = "velmora.test";

std::string challenge(const std::string& nonce) {
    return std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + nonce + "\", qop=\"auth\", algorithm=MD5";
}

// A far end that answers every INVITE with these statuses in turn, the 2xx
// with an SDP answer, and every BYE with 200.
FarEnd::Script answering(std::vector<int> statuses) {
    return [statuses](FarEnd& far, const SipMessage& request) {
        if (request.method == "BYE") far.respond(request, 200);
        if (request.method != "INVITE") return;
        for (int status : statuses) far.respond(request, status, "far1", {}, status < 300 && status >= 200 ? answerSdp() : "");
    };
}

TEST(OutgoingCall, InviteHeadersInOrderAndCallingReported) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_EQ(id, 1);
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");

    std::vector<std::string> names;
    for (const auto& header : invite.headers) {
        if (names.empty() || names.back() != header.name) names.push_back(header.name);
    }
    const std::vector<std::string> expected = {"Via",   "Max-Forwards", "From",      "To",
                                               "Call-ID", "CSeq",       "Contact",   "Allow",
                                               "Supported", "User-Agent", "Session-Expires",
                                               "Min-SE",  "Content-Type"};
    ASSERT_GE(names.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + expected.size()), expected);

    EXPECT_EQ(invite.requestUri.toString(), "sip:bob@" + far.hostPort());
    EXPECT_NE(headerOf(invite, "Via").find(";rport"), std::string::npos);
    EXPECT_EQ(branchOf(invite).rfind("z9hG4bK", 0), 0u);
    EXPECT_EQ(headerOf(invite, "Max-Forwards"), "70");
    EXPECT_EQ(tagParam(*invite.from()).size(), 10u);
    EXPECT_EQ(invite.from()->uri.toString(), "sip:alice@" + far.hostPort());
    EXPECT_EQ(toTagOf(invite), "");
    EXPECT_EQ(invite.to()->uri.toString(), "sip:bob@" + far.hostPort());
    EXPECT_EQ(invite.callId().size(), 24u);
    EXPECT_EQ(headerOf(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(outtest::listOf(invite, "Allow"), UserAgent::Impl::kAllowedMethods);
    EXPECT_EQ(outtest::listOf(invite, "Supported"), "100rel, replaces, timer");
    EXPECT_EQ(headerOf(invite, "User-Agent"), "Velmora Networks SIP SDK v5.0");
    EXPECT_EQ(invite.contentType(), "application/sdp");
    EXPECT_TRUE(parseSdp(invite.body, nullptr).has_value());

    const auto reports = caller.reports(id);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].info.state, CallState::Calling);
    EXPECT_EQ(reports[0].statusCode, 0);
    EXPECT_FALSE(reports[0].info.incoming);
}

TEST(OutgoingCall, SupportedWithout100relWhenItIsOff) {
    FarEnd far;
    UserAgentConfig config = outtest::callConfig();
    config.enable100rel = false;
    Caller caller(far.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    caller.ua.makeCall(1, "bob");
    EXPECT_EQ(outtest::listOf(far.waitFor("INVITE"), "Supported"), "replaces, timer");
}

TEST(OutgoingCall, RingsThenConnectsAndAcknowledgesOnTheDialog) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method != "INVITE") return;
        far.respond(request, 100);
        far.respond(request, 180, "far1");
        far.respond(request, 200, "far1",
                    {{"Record-Route", "<sip:p1.test;lr>"}, {"Record-Route", "<sip:p2.test;lr>"},
                     {"Allow", "INVITE, ACK, BYE, UPDATE"}},
                    answerSdp());
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));

    const auto reports = caller.reports(id);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].info.state, CallState::Ringing);
    EXPECT_EQ(reports[1].statusCode, 180);
    EXPECT_EQ(reports[1].reason, "Ringing");
    EXPECT_EQ(reports[2].statusCode, 200);
    EXPECT_EQ(reports[2].reason, "OK");
    EXPECT_EQ(reports[2].info.codec, "PCMU");
    EXPECT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));

    // The ACK: the 2xx's Contact as Request-URI, the reversed Record-Route as
    // Route, the INVITE's CSeq number and a branch of its own. The routes are
    // names, so the ACK still goes to the first hop.
    const SipMessage ack = far.waitFor("ACK");
    ASSERT_EQ(ack.method, "ACK");
    const SipMessage invite = far.requests("INVITE")[0];
    EXPECT_EQ(ack.requestUri.toString(), "sip:bob@" + far.hostPort());
    EXPECT_EQ(ack.headers("Route"), (std::vector<std::string>{"<sip:p2.test;lr>", "<sip:p1.test;lr>"}));
    EXPECT_EQ(headerOf(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(toTagOf(ack), "far1");
    EXPECT_NE(branchOf(ack), branchOf(invite));
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->peerAllow; }),
              (std::vector<std::string>{"INVITE", "ACK", "BYE", "UPDATE"}));
}

struct FinalCase {
    const char* name;
    int status;
};

TEST(OutgoingCall, FinalFailuresEndTheCallWithTheirStatus) {
    const FinalCase cases[] = {
        {"busy", 486},
        {"redirect is not followed", 302},
        {"declined", 603},
        {"timeout response ends at once", 408},
        {"not found", 404},
        {"401 without a challenge", 401},
        {"422 without Min-SE", 422},
    };
    for (const FinalCase& c : cases) {
        SCOPED_TRACE(c.name);
        FarEnd far(answering({c.status}));
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        const auto end = caller.last(id, CallState::Terminated);
        EXPECT_EQ(end.statusCode, c.status);
        EXPECT_EQ(end.reason, defaultReasonPhrase(c.status));
        EXPECT_EQ(far.count("INVITE"), 1u);
        // The transaction layer acknowledges the failure on the INVITE's branch.
        const SipMessage ack = far.waitFor("ACK");
        EXPECT_EQ(branchOf(ack), branchOf(far.requests("INVITE")[0]));
        EXPECT_FALSE(caller.ua.callInfo(id).has_value());
    }
}

TEST(OutgoingCall, ChallengeAnsweredThenAckCarriesTheCredentials) {
    for (const bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "407" : "401");
        FarEnd far([proxy](FarEnd& far, const SipMessage& request) {
            if (request.method != "INVITE") return;
            if (request.cseq()->number == 1) {
                far.respond(request, 180, "early1");
                far.respond(request, proxy ? 407 : 401, "far1",
                            {{proxy ? "Proxy-Authenticate" : "WWW-Authenticate", challenge("n1")}});
            } else {
                far.respond(request, 200, "far2", {}, answerSdp());
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        const SipMessage retry = far.waitFor("INVITE", 2);
        const SipMessage first = far.requests("INVITE")[0];
        const char* header = proxy ? "Proxy-Authorization" : "Authorization";
        EXPECT_EQ(headerOf(retry, "CSeq"), "2 INVITE");
        EXPECT_EQ(retry.callId(), first.callId());
        EXPECT_EQ(tagParam(*retry.from()), tagParam(*first.from()));
        EXPECT_EQ(toTagOf(retry), "");
        // The early dialog's Contact does not become the retry's Request-URI.
        EXPECT_EQ(retry.requestUri, first.requestUri);
        EXPECT_TRUE(verifyDigestAuthorization(headerOf(retry, header), "INVITE", "s3cret-pw", kRealm, "n1"));
        EXPECT_NE(headerOf(retry, header).find("nc=00000001"), std::string::npos);
        const SipMessage ack = far.waitFor("ACK", 2);
        EXPECT_EQ(headerOf(ack, "CSeq"), "2 ACK");
        EXPECT_EQ(headerOf(ack, header), headerOf(retry, header));
    }
}

// A second challenge of the realm answered, its nonce not stale, refuses the
// credentials (RFC 2617 section 3.2.1): the call ends with it.
TEST(OutgoingCall, RealmChallengedAgainWithoutStaleEndsTheCall) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "INVITE") {
            far.respond(request, 401, "far1", {{"WWW-Authenticate", challenge("n" + headerOf(request, "CSeq"))}});
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 401);
    const auto invites = far.requests("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    EXPECT_EQ(headerOf(invites[1], "CSeq"), "2 INVITE");
    EXPECT_NE(headerOf(invites[1], "Authorization").find("nc=00000001"), std::string::npos);
}

TEST(OutgoingCall, SessionIntervalTooSmallRetriesTwiceWithTheHigherMinimum) {
    {
        SCOPED_TRACE("two retries keep the highest Min-SE");
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method != "INVITE") return;
            const uint32_t cseq = request.cseq()->number;
            if (cseq == 3) {
                far.respond(request, 180, "far1");
            } else {
                far.respond(request, 422, "far1", {{"Min-SE", cseq == 1 ? "600" : "300"}});
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        auto& core = caller.core();
        int initial = 0;
        const int id = core.loop.invoke([&] {
            const int made = core.makeCall(1, "bob", {}, -1);
            initial = core.findCall(made)->minSE;
            return made;
        });
        EXPECT_EQ(initial, 90);
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->minSE; }), 600);
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->sessionRetries; }), 2);
        const auto invites = far.requests("INVITE");
        ASSERT_EQ(invites.size(), 3u);
        EXPECT_EQ(headerOf(invites[1], "CSeq"), "2 INVITE");
        EXPECT_EQ(headerOf(invites[2], "CSeq"), "3 INVITE");
    }
    {
        SCOPED_TRACE("a third 422 ends the call");
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method == "INVITE") far.respond(request, 422, "far1", {{"Min-SE", "600"}});
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 422);
        EXPECT_EQ(far.requests("INVITE").size(), 3u);
    }
}

TEST(OutgoingCall, EarlyAnswerStartsMediaAndCarriesA2xxWithoutSdp) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method != "INVITE") return;
        far.respond(request, 183, "far1", {}, answerSdp(1, 40000));
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    EXPECT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));
    EXPECT_EQ(caller.last(id, CallState::Ringing).statusCode, 183);
    EXPECT_EQ(caller.last(id, CallState::Ringing).reason, "Session Progress");

    // Same o= version and another port: the early answer stays.
    far.respond(far.requests("INVITE")[0], 200, "far1", {}, answerSdp(1, 40100));
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteSdp->media[0].port; }), 40000);
}

TEST(OutgoingCall, NewAnswerVersionIn2xxIsApplied) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method != "INVITE") return;
        far.respond(request, 183, "far1", {}, answerSdp(1, 40000));
        far.respond(request, 200, "far1", {}, answerSdp(2, 40100));
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteSdp->media[0].port; }), 40100);
}

// An early answer from fork A, maybe one from fork B, then a 2xx; an SDP is
// its o= session id and version and its RTP port, an empty one means none.
struct ForkAnswerCase {
    const char* name;
    std::string earlyB;
    std::string finalTag;
    std::string finalSdp;
    CallState state;
    uint16_t port;  // of the remote SDP the call keeps
};

std::string sdpOf(uint64_t sessionId, uint64_t version, uint16_t port, const std::string& extra = {}) {
    return "v=0\r\no=far " + std::to_string(sessionId) + " " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra;
}

const ForkAnswerCase kForkAnswerCases[] = {
    {"same fork repeats the answer", "", "forkA", sdpOf(1, 1, 40100), CallState::Connected, 40000},
    {"same fork without SDP", "", "forkA", "", CallState::Connected, 40000},
    {"same fork, new session id", "", "forkA", sdpOf(2, 1, 40100), CallState::Connected, 40100},
    {"other fork, same version", "", "forkB", sdpOf(2, 1, 40100), CallState::Connected, 40100},
    {"other fork, same origin", "", "forkB", sdpOf(1, 1, 40100), CallState::Connected, 40100},
    {"other fork without SDP", "", "forkB", "", CallState::Terminated, 40000},
    {"other fork answered early, 2xx without SDP", sdpOf(3, 1, 40200), "forkB", "", CallState::Connected, 40200},
    {"other fork answered early, 2xx repeats it", sdpOf(3, 1, 40200), "forkB", sdpOf(3, 1, 40200),
     CallState::Connected, 40200},
    {"other fork answered early, same fork answers", sdpOf(3, 1, 40200), "forkA", "", CallState::Connected, 40000},
};

TEST(OutgoingCall, AnEarlyAnswerServesOnlyItsOwnFork) {
    for (const auto& c : kForkAnswerCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([&c](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") far.respond(request, 200);
            if (request.method != "INVITE") return;
            far.respond(request, 183, "forkA", {}, sdpOf(1, 1, 40000));
            if (!c.earlyB.empty()) far.respond(request, 183, "forkB", {}, c.earlyB);
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
        EXPECT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));
        if (!c.earlyB.empty()) {
            // B's early answer is kept for B; the media stays with A.
            ASSERT_TRUE(test::waitUntil([&] {
                return caller.onCall(id, [](auto* call) { return call->forks.size() == 1 && call->forks[0].answer; });
            }, 10000ms));
            EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteSdp->media[0].port; }), 40000);
        }
        far.respond(far.requests("INVITE")[0], 200, c.finalTag, {}, c.finalSdp);
        ASSERT_TRUE(caller.waitState(id, c.state));
        const SipMessage ack = far.waitFor("ACK");
        EXPECT_EQ(toTagOf(ack), c.finalTag);
        if (c.state == CallState::Connected) {
            EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteSdp->media[0].port; }), c.port);
            const auto media = caller.ua.callMedia(id);
            ASSERT_NE(media, nullptr);
            EXPECT_EQ(media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", c.port));
            EXPECT_EQ(far.count("BYE"), 0u);
        } else {
            EXPECT_EQ(toTagOf(far.waitFor("BYE")), c.finalTag);
        }
    }
}

// Both forks send reliable 183s with answers, each from its own RSeq start
// (B's below A's); B answers the call with a 200 without SDP.
TEST(OutgoingCall, EachForksReliableProvisionalsArePrackedInItsOwnDialog) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
        if (request.method != "INVITE") return;
        const std::vector<std::tuple<const char*, const char*, std::string>> provisionals = {
            {"forkA", "1000", sdpOf(1, 1, 40000)}, {"forkB", "3", sdpOf(2, 1, 40200)},
            {"forkA", "1000", sdpOf(1, 1, 40000)}, {"forkB", "4", ""}};
        for (const auto& [tag, rseq, sdp] : provisionals) {
            far.respond(request, 183, tag, {{"Require", "100rel"}, {"RSeq", rseq}}, sdp);
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    far.waitFor("PRACK", 3);
    const auto pracks = far.requests("PRACK");
    ASSERT_EQ(pracks.size(), 3u);
    // Each dialog numbers its requests on from the INVITE's CSeq (RFC 3261
    // section 12.1.2).
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"forkA", "1000 1 INVITE", "2 PRACK"}, {"forkB", "3 1 INVITE", "2 PRACK"}, {"forkB", "4 1 INVITE", "3 PRACK"}};
    for (size_t i = 0; i < pracks.size(); ++i) {
        EXPECT_EQ(toTagOf(pracks[i]), std::get<0>(expected[i]));
        EXPECT_EQ(headerOf(pracks[i], "RAck"), std::get<1>(expected[i]));
        EXPECT_EQ(headerOf(pracks[i], "CSeq"), std::get<2>(expected[i]));
    }

    far.respond(far.requests("INVITE")[0], 200, "forkB");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    EXPECT_EQ(toTagOf(far.waitFor("ACK")), "forkB");
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteSdp->media[0].port; }), 40200);
    const auto media = caller.ua.callMedia(id);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", 40200));
    EXPECT_EQ(far.count("BYE"), 0u);
    EXPECT_EQ(far.count("PRACK"), 3u);
}

// Our offer carries crypto tags 1 (AES_CM_128_HMAC_SHA1_80) and 2
// (AES_CM_128_HMAC_SHA1_32); fork A's early answer takes tag 1, fork B's 200
// takes tag 2.
struct ForkCryptoCase {
    const char* name;
    int srtpMode;
    bool earlyA;
};

const ForkCryptoCase kForkCryptoCases[] = {
    {"SRTP optional", 1, true},
    {"SRTP required", 2, true},
    {"no early answer", 1, false},
};

TEST(OutgoingCall, TheAnsweringForksCryptoChoiceHolds) {
    for (const auto& c : kForkCryptoCases) {
        SCOPED_TRACE(c.name);
        const SdesCrypto cryptoA{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""};
        const SdesCrypto cryptoB{2, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_32), ""};
        const std::string profile = c.srtpMode == 2 ? "RTP/SAVP" : "RTP/AVP";
        auto answer = [&](uint64_t session, uint16_t port, const SdesCrypto& crypto) {
            std::string sdp = sdpOf(session, 1, port, "a=crypto:" + formatCryptoAttribute(crypto) + "\r\n");
            sdp.replace(sdp.find("RTP/AVP"), 7, profile);
            return sdp;
        };
        FarEnd far([&](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") far.respond(request, 200);
            if (request.method == "INVITE" && c.earlyA) {
                far.respond(request, 183, "forkA", {}, answer(1, 40000, cryptoA));
            }
        });
        UserAgentConfig config = outtest::callConfig();
        config.srtpMode = c.srtpMode;
        Caller caller(far.hostPort(), config);
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = far.waitFor("INVITE");
        if (c.earlyA) {
            ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
            EXPECT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));
        }
        far.respond(invite, 200, "forkB", {}, answer(2, 40200, cryptoB));
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteKeys; }), cryptoB.keys);
        EXPECT_TRUE(caller.onCall(id, [](auto* call) {
            return call->localKeys && call->localKeys->suite == SrtpSuite::AesCm128HmacSha1_32 &&
                   call->cryptoOffers.size() == 1 && call->cryptoOffers[0].tag == 2;
        }));
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(media->rtpSession().isSrtpActive());
        EXPECT_EQ(far.count("BYE"), 0u);
    }
}

TEST(OutgoingCall, UnusableAnswerIsAcknowledgedThenEndedWithBye) {
    calltest::LogCapture log;
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "INVITE") far.respond(request, 200, "far1");
        if (request.method == "BYE") far.respond(request, 200);
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(far.count("ACK"), 1u);
    const SipMessage bye = far.waitFor("BYE");
    EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
    EXPECT_TRUE(log.contains("call " + std::to_string(id) + ": unusable answer SDP, hanging up"));
    const auto reports = caller.reports(id);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].info.state, CallState::Disconnecting);
    EXPECT_EQ(reports[2].statusCode, 200);
    EXPECT_EQ(reports[2].reason, "BYE completed");
}

TEST(OutgoingCall, ReliableProvisionalsArePrackedOncePerNewRSeq) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "PRACK") far.respond(request, 200);
        if (request.method != "INVITE") return;
        for (const char* rseq : {"5", "5", "4", "6"}) {
            far.respond(request, 183, "far1", {{"Require", "100rel"}, {"RSeq", rseq}});
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    caller.ua.makeCall(1, "bob");
    const SipMessage second = far.waitFor("PRACK", 2);
    const auto pracks = far.requests("PRACK");
    ASSERT_EQ(pracks.size(), 2u);
    EXPECT_EQ(headerOf(pracks[0], "RAck"), "5 1 INVITE");
    EXPECT_EQ(headerOf(pracks[0], "CSeq"), "2 PRACK");
    EXPECT_EQ(headerOf(pracks[1], "RAck"), "6 1 INVITE");
    EXPECT_EQ(headerOf(pracks[1], "CSeq"), "3 PRACK");
    EXPECT_EQ(toTagOf(second), "far1");
    EXPECT_EQ(second.requestUri.toString(), "sip:bob@" + far.hostPort());
}

// RFC 3262 section 4: after the first, a reliable provisional is taken only
// when its RSeq is the next one. One past a gap gets no PRACK and its answer
// is not played; the missing one, then the retransmitted one, are taken in
// order. Each row's answer (the SDP port) is the one the call must play.
struct RseqOrderCase {
    const char* name;
    std::vector<std::pair<int, uint16_t>> provisionals;  // RSeq, answer port (0: none)
    std::vector<int> acknowledged;
    uint16_t played;
};

const RseqOrderCase kRseqOrderCases[] = {
    {"one skipped", {{5, 0}, {7, 40700}, {6, 40600}, {7, 40700}}, {5, 6, 7}, 40600},
    {"two skipped", {{5, 0}, {8, 40800}, {6, 0}, {7, 40700}, {8, 40800}}, {5, 6, 7, 8}, 40700},
    {"the first sets the base", {{900, 0}, {901, 40901}}, {900, 901}, 40901},
};

TEST(OutgoingCall, AReliableProvisionalPastAGapWaitsForTheMissingOne) {
    for (const auto& c : kRseqOrderCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([&c](FarEnd& far, const SipMessage& request) {
            if (request.method == "PRACK") far.respond(request, 200);
            if (request.method != "INVITE") return;
            for (const auto& [rseq, port] : c.provisionals) {
                far.respond(request, 183, "far1", {{"Require", "100rel"}, {"RSeq", std::to_string(rseq)}},
                            port == 0 ? std::string() : sdpOf(1, 1, port));
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        far.waitFor("PRACK", c.acknowledged.size(), 5000ms);
        const auto pracks = far.requests("PRACK");
        std::vector<int> acknowledged;
        for (const SipMessage& prack : pracks) {
            acknowledged.push_back(static_cast<int>(toUInt32(split(headerOf(prack, "RAck"), ' ')[0]).value_or(0)));
        }
        EXPECT_EQ(acknowledged, c.acknowledged);
        const auto played = [](auto* call) { return call && call->remoteSdp ? call->remoteSdp->media[0].port : 0; };
        EXPECT_EQ(caller.onCall(id, played), c.played);
    }
}

TEST(OutgoingCall, MaxCallsRefusesTheNextCall) {
    calltest::LogCapture log;
    FarEnd far;
    UserAgentConfig config = outtest::callConfig();
    config.maxCalls = 1;
    Caller caller(far.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    EXPECT_EQ(caller.ua.makeCall(1, "bob"), 1);
    EXPECT_EQ(caller.ua.makeCall(1, "carol"), -1);
    EXPECT_TRUE(log.contains("maxCalls reached"));
    EXPECT_EQ(caller.ua.calls().size(), 1u);
}

TEST(OutgoingCall, RefusedWithoutLineOrTarget) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    EXPECT_EQ(caller.ua.makeCall(7, "bob"), -1);
    LineConfig noDomain = outtest::lineFor("");
    const int bare = caller.ua.addLine(noDomain);
    EXPECT_EQ(caller.ua.makeCall(bare, "bob"), -1);
    EXPECT_GT(caller.ua.makeCall(bare, "bob@" + far.hostPort()), 0);
    EXPECT_TRUE(caller.ua.calls().size() == 1u);

    UserAgent stopped(outtest::callConfig());
    stopped.addLine(outtest::lineFor(far.hostPort()));
    EXPECT_EQ(stopped.makeCall(1, "bob"), -1);
}

TEST(OutgoingCall, HangUpDuringPreparationSendsNothing) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    auto& core = caller.core();
    // One loop task: the resolution's completion comes only after the hang-up.
    const int id = core.loop.invoke([&] {
        const int made = core.makeCall(1, "bob", {}, -1);
        EXPECT_TRUE(core.hangupCall(*core.findCall(made)));
        return made;
    });
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    const auto reports = caller.reports(id);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].info.state, CallState::Disconnecting);
    EXPECT_EQ(reports[2].statusCode, 487);
    EXPECT_EQ(reports[2].reason, "Cancelled");
    EXPECT_EQ(far.requests().size(), 0u);
}

TEST(OutgoingCall, OutboundProxyCarriesTheRouteAndTheDialogGoesThroughIt) {
    FarEnd proxy(answering({200}));
    Caller caller(proxy.hostPort());
    ASSERT_TRUE(caller.ready);
    LineConfig line = outtest::lineFor("example.test");
    line.proxy = proxy.hostPort();
    const int lineId = caller.ua.addLine(line);
    const int id = caller.ua.makeCall(lineId, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage invite = proxy.waitFor("INVITE");
    EXPECT_EQ(invite.requestUri.toString(), "sip:bob@example.test");
    EXPECT_EQ(invite.headers("Route"), std::vector<std::string>{"<sip:" + proxy.hostPort() + ";lr>"});
    // The 2xx's Contact names the far end, yet the ACK and BYE go to the proxy.
    EXPECT_EQ(proxy.waitFor("ACK").method, "ACK");
    caller.ua.hangupCall(id);
    EXPECT_EQ(proxy.waitFor("BYE").method, "BYE");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
}

TEST(OutgoingCall, ExtraHeadersFollowTheStandardOnes) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    auto& core = caller.core();
    const int id = core.loop.invoke([&] {
        return core.makeCall(1, "sip:bob@" + far.hostPort(), {{"Referred-By", "<sip:carol@127.0.0.1>"}, {"X-Note", "a"}},
                             7);
    });
    const SipMessage invite = far.waitFor("INVITE");
    std::vector<std::string> names;
    for (const auto& header : invite.headers) names.push_back(header.name);
    // After the session-timer headers, the last of the standard ones.
    const auto minSe = std::find(names.begin(), names.end(), "Min-SE");
    ASSERT_NE(minSe, names.end());
    EXPECT_EQ(*(minSe - 2), "User-Agent");
    EXPECT_EQ(*(minSe + 1), "Referred-By");
    EXPECT_EQ(*(minSe + 2), "X-Note");
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).referCallId, 7);
}

// The INVITE leaves only once candidate gathering has ended: its offer
// carries the candidates.
TEST(OutgoingCall, WithIceTheInviteWaitsForGathering) {
    FarEnd far;
    UserAgentConfig config = outtest::callConfig();
    config.iceEnabled = true;
    Caller caller(far.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");
    const std::optional<SdpSession> offer = parseSdp(invite.body, nullptr);
    ASSERT_TRUE(offer && !offer->media.empty());
    EXPECT_TRUE(offer->media[0].attribute("ice-ufrag").has_value());
    EXPECT_FALSE(offer->media[0].attributes("candidate").empty());
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->pendingPreparations; }), 0);
}

// ICE agents stand for two forks of our INVITE; fork A answers early (with
// or without ICE), fork B answers the call with ICE: the pair in use is B's.
struct IceForkCase {
    const char* name;
    bool earlyIce;
    bool answeredByA;  // fork A answers the call instead, 2xx without SDP
};

const IceForkCase kIceForkCases[] = {
    {"early answer with ICE", true, false},
    {"early answer without ICE", false, false},
    {"early answer without ICE, then its own 2xx", false, true},
};

// The SDP of an ICE agent of the test: its host candidates on loopback.
std::string iceSdp(uint64_t session, icetest::LoopbackEndpoint& fork) {
    std::string ice =
        "a=ice-ufrag:" + fork.agent->localUfrag() + "\r\na=ice-pwd:" + fork.agent->localPassword() + "\r\n";
    for (const auto& candidate : fork.agent->localCandidates()) {
        ice += "a=candidate:" + formatIceCandidate(candidate) + "\r\n";
    }
    return sdpOf(session, 1, fork.bases()[0].port(), ice);
}

// Gives a fork our offer's ICE data, as its SDP stack would.
void takeOffer(icetest::LoopbackEndpoint& fork, const SdpSession& offer) {
    const SdpMedia& media = offer.media.at(0);
    fork.agent->setRemoteCredentials(media.attribute("ice-ufrag").value_or(""),
                                     media.attribute("ice-pwd").value_or(""));
    for (const auto& value : media.attributes("candidate")) {
        if (auto candidate = parseIceCandidate(value)) fork.agent->addRemoteCandidate(*candidate);
    }
}

TEST(OutgoingCall, WithIceTheAnsweringForksPairCarriesTheMedia) {
    for (const auto& c : kIceForkCases) {
        SCOPED_TRACE(c.name);
        icetest::LoopbackEndpoint forkA(false, 2), forkB(false, 2);
        for (auto* fork : {&forkA, &forkB}) fork->agent->gather(fork->bases());
        icetest::LoopbackPump pump({&forkA, &forkB});
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") far.respond(request, 200);
        });
        UserAgentConfig config = outtest::callConfig();
        config.iceEnabled = true;
        Caller caller(far.hostPort(), config);
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = far.waitFor("INVITE");
        const std::optional<SdpSession> offer = parseSdp(invite.body, nullptr);
        ASSERT_TRUE(offer && !offer->media.empty());
        for (auto* fork : {&forkA, &forkB}) takeOffer(*fork, *offer);

        auto iceRemote = [&] { return caller.onCall(id, [](auto* call) { return call->iceRtpRemote; }); };
        if (c.earlyIce) {
            far.respond(invite, 183, "forkA", {}, iceSdp(1, forkA));
            forkA.agent->startChecks();
            ASSERT_TRUE(test::waitUntil([&] { return iceRemote() == forkA.bases()[0]; }, 10000ms));
        } else {
            far.respond(invite, 183, "forkA", {}, sdpOf(1, 1, 40000));
            ASSERT_TRUE(caller.listener->waitFor([&] { return !caller.listener->media.empty(); }));
        }
        if (c.answeredByA) {
            // No fork can answer with ICE any more: the agent goes.
            far.respond(invite, 200, "forkA");
            ASSERT_TRUE(caller.waitState(id, CallState::Connected));
            EXPECT_TRUE(caller.onCall(id, [](auto* call) { return !call->iceAgent && !call->remoteIce; }));
            const auto media = caller.ua.callMedia(id);
            ASSERT_NE(media, nullptr);
            EXPECT_EQ(media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", 40000));
            continue;
        }
        far.respond(invite, 200, "forkB", {}, iceSdp(2, forkB));
        forkB.agent->startChecks();
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        EXPECT_TRUE(test::waitUntil([&] { return iceRemote() == forkB.bases()[0]; }, 10000ms));
        const auto media = caller.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return media->rtpSession().remoteAddress() == forkB.bases()[0]; }, 10000ms));
        EXPECT_EQ(far.count("BYE"), 0u);
    }
}

// ---- resolution and failover over two targets named by SRV records ----

struct SrvFarEnds {
    explicit SrvFarEnds(FarEnd::Script first, FarEnd::Script second)
        : a(std::move(first)), b(std::move(second)), dns([this](const std::vector<uint8_t>& query) {
              uint16_t type = 0;
              const std::string name = dnstest::queryName(query.data(), query.size(), &type);
              dnstest::Wire answer;
              if (type != kDnsTypeSrv || name != "_sip._udp.far.test") {
                  answer.header(dnstest::queryId(query.data()), 0x8183, 1, 0, 0, 0).question(name, type);
                  return std::vector<dnstest::Datagram>{{answer.bytes}};
              }
              answer.header(dnstest::queryId(query.data()), 0x8180, 1, 2, 0, 0).question(name, type);
              answer.srv(name, 60, 10, 0, a.port(), "127.0.0.1");
              answer.srv(name, 60, 20, 0, b.port(), "127.0.0.1");
              return std::vector<dnstest::Datagram>{{answer.bytes}};
          }) {}

    UserAgentConfig config() const {
        UserAgentConfig config = outtest::callConfig();
        config.useDns = true;
        config.dnsServers = {"127.0.0.1:" + std::to_string(dns.address().port())};
        return config;
    }

    FarEnd a;
    FarEnd b;
    dnstest::ScriptedDnsServer dns;
};

TEST(OutgoingFailover, ServiceUnavailableTriesTheNextTargetWithTheSameCSeq) {
    calltest::LogCapture log;
    SrvFarEnds ends(answering({503}), answering({180, 200}));
    ASSERT_TRUE(ends.dns.ready());
    Caller caller("far.test", ends.config());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage first = ends.a.waitFor("INVITE");
    const SipMessage second = ends.b.waitFor("INVITE");
    EXPECT_EQ(headerOf(second, "CSeq"), "1 INVITE");
    EXPECT_NE(branchOf(second), branchOf(first));
    EXPECT_EQ(second.callId(), first.callId());
    EXPECT_TRUE(log.contains("call " + std::to_string(id) + ": trying next server UDP:127.0.0.1:" +
                             std::to_string(ends.b.port())));
    for (const auto& report : caller.reports(id)) EXPECT_NE(report.statusCode, 503);
}

TEST(OutgoingFailover, SilentFirstTargetTimesOutThenTheSecondAnswers) {
    SrvFarEnds ends(nullptr, answering({200}));
    ASSERT_TRUE(ends.dns.ready());
    Caller caller("far.test", ends.config());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, 15s));
    EXPECT_EQ(headerOf(ends.b.waitFor("INVITE"), "CSeq"), "1 INVITE");
}

TEST(OutgoingFailover, NoFailoverAfterAProvisionalOrOnTheLastTarget) {
    {
        SCOPED_TRACE("503 after 180");
        SrvFarEnds ends(answering({180, 503}), answering({200}));
        ASSERT_TRUE(ends.dns.ready());
        Caller caller("far.test", ends.config());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 503);
        EXPECT_EQ(ends.b.count("INVITE"), 0u);
    }
    {
        SCOPED_TRACE("503 from both");
        SrvFarEnds ends(answering({503}), answering({503}));
        ASSERT_TRUE(ends.dns.ready());
        Caller caller("far.test", ends.config());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
        const auto end = caller.last(id, CallState::Terminated);
        EXPECT_EQ(end.statusCode, 503);
        EXPECT_EQ(end.reason, "Service Unavailable");
        EXPECT_EQ(ends.b.count("INVITE"), 1u);
    }
}

TEST(OutgoingFailover, UnresolvableDestinationEnds503) {
    SrvFarEnds ends(nullptr, nullptr);
    ASSERT_TRUE(ends.dns.ready());
    Caller caller(test::kUnresolvableHost, ends.config());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 15s));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 503);
    EXPECT_EQ(end.reason, "Cannot resolve destination");
}

// ---- forks ----

// Two forks answer one INVITE: the first 2xx makes the call, the second is
// acknowledged on its own dialog and ended there; its retransmission gets
// its ACK again and no second BYE.
TEST(OutgoingFork, SecondForkIsAcknowledgedAndEndedOnItsOwnDialog) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "BYE") far.respond(request, 200);
        if (request.method != "INVITE") return;
        far.respond(request, 180, "forkA");
        far.respond(request, 180, "forkB");
        far.respond(request, 200, "forkA", {}, answerSdp());
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(far.waitFor("ACK").method, "ACK");

    SipMessage forkB = SipMessage::createResponse(invite, 200, "", "forkB");
    forkB.addHeader("Contact", "<sip:carol@" + far.hostPort() + ";fork=b>");
    forkB.addHeader("Record-Route", "<sip:" + far.hostPort() + ";lr>");
    forkB.setBody(answerSdp(), "application/sdp");
    far.send(forkB);
    const SipMessage ackB = far.waitFor("ACK", 2);
    ASSERT_EQ(ackB.method, "ACK");
    EXPECT_EQ(toTagOf(ackB), "forkB");
    EXPECT_EQ(headerOf(ackB, "CSeq"), "1 ACK");
    EXPECT_EQ(ackB.requestUri.toString(), "sip:carol@" + far.hostPort() + ";fork=b");
    EXPECT_EQ(ackB.headers("Route"), std::vector<std::string>{"<sip:" + far.hostPort() + ";lr>"});
    const SipMessage byeB = far.waitFor("BYE");
    EXPECT_EQ(toTagOf(byeB), "forkB");
    EXPECT_EQ(headerOf(byeB, "CSeq"), "2 BYE");
    EXPECT_EQ(byeB.callId(), invite.callId());

    far.send(forkB);
    EXPECT_EQ(far.waitFor("ACK", 3).method, "ACK");
    EXPECT_EQ(toTagOf(far.requests("ACK")[2]), "forkB");
    EXPECT_EQ(far.count("BYE"), 1u);

    // The call's own dialog is untouched: still Connected with fork A.
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "forkA");
    // A retransmission of the call's own 2xx gets the call's stored ACK,
    // which the far end sees as a repeated request.
    const size_t repeated = far.retransmissions();
    far.send(SipMessage::createResponse(invite, 200, "", "forkA"));
    EXPECT_TRUE(calltest::eventually([&] { return far.retransmissions() > repeated; }));
    EXPECT_EQ(far.count("ACK"), 3u);
}

TEST(OutgoingFork, TagsOfEndedForksAreBounded) {
    FarEnd far(answering({200}));
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage invite = far.waitFor("INVITE");
    auto& core = caller.core();
    const size_t ended = core.loop.invoke([&] {
        auto* answered = core.findAnsweredInvite(invite.callId(), core.findCall(id)->localTag);
        for (int i = 0; answered && i < 100; ++i) {
            std::string tag = "f";
            tag += std::to_string(i);
            core.onAnswered2xx(*answered, SipMessage::createResponse(invite, 200, "", tag));
        }
        return answered ? answered->endedForks.size() : 0;
    });
    EXPECT_EQ(ended, 16u);
}

}  // namespace outgoing_call_test
}  // namespace
}  // namespace qvsip
