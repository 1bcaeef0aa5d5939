// A fork's 2xx that comes after our INVITE was CANCELled and its 487 taken:
// the call is gone, yet the 2xx reaches the core, which ACKs it and ends
// that fork's dialog with BYE (RFC 3261 sections 13.2.2.4 and 16.7, RFC
// 6026); its retransmission gets the ACK again and no second BYE.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "OutgoingTestSupport.h"
#include "sip/Digest.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace late_answer_test {

using namespace std::chrono_literals;

struct LateCase {
    const char* name;
    // The fork whose 200 comes after the 487.
    const char* tag;
};

const LateCase kLateCases[] = {
    {"a fork that rang", "forkB"},
    {"a fork never heard before", "forkC"},
};

size_t countTagged(outtest::FarEnd& far, const std::string& method, const std::string& tag) {
    size_t seen = 0;
    for (const SipMessage& request : far.requests(method)) {
        if (outtest::toTagOf(request) == tag) ++seen;
    }
    return seen;
}

// Waits (bounded) for the n-th request of that method with that To tag.
bool waitForTagged(outtest::FarEnd& far, const std::string& method, const std::string& tag, size_t n) {
    return test::waitUntil([&] { return countTagged(far, method, tag) >= n; }, 3000ms);
}

// The call's INVITE, rung by forks A and B; empty when it did not come or
// the call did not ring.
SipMessage ringBothForks(outtest::FarEnd& far, outtest::Caller& caller, int id) {
    const SipMessage invite = far.waitFor("INVITE");
    if (invite.method != "INVITE") return {};
    far.respond(invite, 180, "forkA");
    far.respond(invite, 180, "forkB");
    return caller.waitState(id, CallState::Ringing, 3000ms) ? invite : SipMessage{};
}

TEST(LateAnswer, AForksTwoHundredAfterTheCancelled487IsAcknowledgedAndEnded) {
    for (const LateCase& c : kLateCases) {
        SCOPED_TRACE(c.name);
        outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
            if (request.method == "CANCEL" || request.method == "BYE") end.respond(request, 200, "");
        });
        outtest::Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = ringBothForks(far, caller, id);
        ASSERT_EQ(invite.method, "INVITE");

        ASSERT_TRUE(caller.ua.hangupCall(id));
        ASSERT_EQ(far.waitFor("CANCEL").method, "CANCEL");
        far.respond(invite, 487, "forkA");
        ASSERT_TRUE(waitForTagged(far, "ACK", "forkA", 1)) << "the 487 got no ACK";
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 3000ms));

        // The one who picked up just then: the proxy forwards the 200.
        far.respond(invite, 200, c.tag, {}, outtest::answerSdp(1, 40000));
        EXPECT_TRUE(waitForTagged(far, "ACK", c.tag, 1)) << "the late 200 got no ACK";
        EXPECT_TRUE(waitForTagged(far, "BYE", c.tag, 1)) << "the late 200's dialog was not ended";
        for (const SipMessage& ack : far.requests("ACK")) {
            // Sent where the 200's Contact says, in that fork's dialog.
            if (outtest::toTagOf(ack) == c.tag) EXPECT_EQ(ack.requestUri.toString(), "sip:bob@" + far.hostPort());
        }

        // Its retransmission: the ACK again, no second BYE.
        far.respond(invite, 200, c.tag, {}, outtest::answerSdp(1, 40000));
        EXPECT_TRUE(waitForTagged(far, "ACK", c.tag, 2)) << "the repeated 200 got no ACK";
        EXPECT_EQ(countTagged(far, "BYE", c.tag), 1u);
        EXPECT_FALSE(caller.onCall(id, [](auto* call) { return call != nullptr; })) << "the call came back";
    }
}

// A CANCEL that never gets its 487: a 200 that comes while the call is
// still ending, or after the call gave up waiting (64 x T1) and before its
// INVITE's transaction did, reaches the core all the same (RFC 6026): its
// ACK, the BYE of its dialog, and for its retransmission the ACK alone.
TEST(LateAnswer, ATwoHundredAfterAnUnansweredCancelIsAcknowledgedAndEndedTable) {
    struct Case {
        const char* name;
        bool callEnded;
    };
    const Case cases[] = {{"the call still ending", false}, {"the call ended, its INVITE's transaction not", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
            if (request.method == "CANCEL" || request.method == "BYE") end.respond(request, 200, "");
        });
        UserAgentConfig config = outtest::callConfig();
        // The INVITE's transaction outlives the call by 64 x T1 after the
        // CANCEL at most: long enough for the test on a loaded machine.
        config.t1 = 250ms;
        outtest::Caller caller(far.hostPort(), config);
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = far.waitFor("INVITE");
        ASSERT_EQ(invite.method, "INVITE");
        far.respond(invite, 180, "forkA");
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing, 3000ms));

        ASSERT_TRUE(caller.ua.hangupCall(id));
        ASSERT_EQ(far.waitFor("CANCEL").method, "CANCEL");
        if (c.callEnded) {
            // The call's wait for the 487 runs out first.
            caller.core().loop.invoke([&] { caller.core().onNoAnswer(id); });
            ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 3000ms));
        }

        far.respond(invite, 200, "forkB", {}, outtest::answerSdp(1, 40000));
        EXPECT_TRUE(waitForTagged(far, "ACK", "forkB", 1)) << "the 200 got no ACK";
        EXPECT_TRUE(waitForTagged(far, "BYE", "forkB", 1)) << "the 200's dialog was not ended";
        for (const SipMessage& ack : far.requests("ACK")) {
            if (outtest::toTagOf(ack) == "forkB") EXPECT_EQ(ack.requestUri.toString(), "sip:bob@" + far.hostPort());
        }
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 3000ms));

        // The ACK may come again unchanged, a copy the far end counts apart.
        far.respond(invite, 200, "forkB", {}, outtest::answerSdp(1, 40000));
        EXPECT_TRUE(test::waitUntil([&] { return far.arrivals("ACK") >= 2; }, 3000ms))
            << "the repeated 200 got no ACK";
        EXPECT_EQ(countTagged(far, "BYE", "forkB"), 1u);
        EXPECT_FALSE(caller.onCall(id, [](auto* call) { return call != nullptr; })) << "the call came back";
    }
}

// The BYE that ends another fork's dialog from the 2xx window is challenged:
// it goes again once with the line's credentials and a new CSeq in that
// dialog; a refused answer (the same nonce again) ends it without a loop.
// Once after the call was cancelled, once while the call is connected with
// another fork.
struct ByeChallengeCase {
    const char* name;
    bool connected;
    // The statuses and nonces of the far end's answers to the BYE copies in
    // turn; past them, 200.
    std::vector<std::pair<int, const char*>> answers;
    size_t copies;
};

const ByeChallengeCase kByeChallengeCases[] = {
    {"cancelled, 407 then 200", false, {{407, "p1"}}, 2},
    {"cancelled, the same nonce twice", false, {{401, "n1"}, {401, "n1"}}, 2},
    {"connected to fork A, 401 then 200", true, {{401, "n1"}}, 2},
    {"connected to fork A, the same nonce twice", true, {{407, "p1"}, {407, "p1"}}, 2},
};

std::string challengeOf(int status, const char* nonce) {
    return std::string("Digest realm=\"") + (status == 407 ? "proxy.test" : "far.test") + "\", nonce=\"" + nonce +
           "\", qop=\"auth\", algorithm=MD5";
}

TEST(LateAnswer, AChallengedByeOfAnotherForksTwoHundredGoesAgainOnce) {
    for (const ByeChallengeCase& c : kByeChallengeCases) {
        SCOPED_TRACE(c.name);
        outtest::FarEnd far([&c](outtest::FarEnd& end, const SipMessage& request) {
            if (request.method == "CANCEL") end.respond(request, 200, "");
            if (request.method != "BYE") return;
            const size_t index = countTagged(end, "BYE", outtest::toTagOf(request)) - 1;
            if (outtest::toTagOf(request) != "forkB" || index >= c.answers.size()) {
                end.respond(request, 200, "");
                return;
            }
            const auto [status, nonce] = c.answers[index];
            end.respond(request, status, "",
                        {{status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", challengeOf(status, nonce)}});
        });
        outtest::Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = ringBothForks(far, caller, id);
        ASSERT_EQ(invite.method, "INVITE");
        if (c.connected) {
            far.respond(invite, 200, "forkA", {}, outtest::answerSdp(1, 40000));
            ASSERT_TRUE(caller.waitState(id, CallState::Connected, 3000ms));
        } else {
            ASSERT_TRUE(caller.ua.hangupCall(id));
            ASSERT_EQ(far.waitFor("CANCEL").method, "CANCEL");
            far.respond(invite, 487, "forkA");
            ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 3000ms));
        }

        far.respond(invite, 200, "forkB", {}, outtest::answerSdp(1, 40002));
        ASSERT_TRUE(waitForTagged(far, "BYE", "forkB", c.copies)) << "the challenged BYE did not go again";
        // A copy too many would go before the fence's answer.
        const SipMessage lastBye = far.requests("BYE").back();
        const SipVia via = lastBye.topVia().value_or(SipVia{});
        const SipMessage fence =
            outtest::sendFence(far, SipUri::parse("sip:" + via.host + ":" + std::to_string(via.port)).value());
        EXPECT_NE(far.waitForResponseTo(fence).statusCode, 0);
        std::vector<SipMessage> byes;
        for (const SipMessage& bye : far.requests("BYE")) {
            if (outtest::toTagOf(bye) == "forkB") byes.push_back(bye);
        }
        ASSERT_EQ(byes.size(), c.copies);
        EXPECT_FALSE(byes[0].hasHeader("Authorization") || byes[0].hasHeader("Proxy-Authorization"));
        const auto [status, nonce] = c.answers.front();
        const char* header = status == 407 ? "Proxy-Authorization" : "Authorization";
        EXPECT_EQ(byes[1].cseq()->number, byes[0].cseq()->number + 1);
        EXPECT_EQ(byes[1].callId(), byes[0].callId());
        EXPECT_EQ(outtest::headerOf(byes[1], "From"), outtest::headerOf(byes[0], "From"));
        EXPECT_EQ(byes[1].requestUri, byes[0].requestUri);
        EXPECT_NE(outtest::branchOf(byes[1]), outtest::branchOf(byes[0]));
        EXPECT_TRUE(verifyDigestAuthorization(outtest::headerOf(byes[1], header), "BYE", "s3cret-pw",
                                              status == 407 ? "proxy.test" : "far.test", nonce));
        if (c.connected) {
            // The call goes on with fork A.
            EXPECT_EQ(caller.onCall(id, [](auto* call) { return call ? call->remoteTag : std::string(); }),
                      "forkA");
            EXPECT_EQ(countTagged(far, "BYE", "forkA"), 0u);
        }
    }
}

}  // namespace late_answer_test
}  // namespace
}  // namespace qvsip
