// A fork's 2xx that comes after our INVITE was CANCELled and its 487 taken:
// the call is gone, yet the 2xx reaches the core, which ACKs it and ends
// that fork's dialog with BYE (RFC 3261 sections 13.2.2.4 and 16.7, RFC
// 6026); its retransmission gets the ACK again and no second BYE.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "OutgoingTestSupport.h"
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

TEST(LateAnswer, AForksTwoHundredAfterTheCancelled487IsAcknowledgedAndEnded) {
    for (const LateCase& c : kLateCases) {
        SCOPED_TRACE(c.name);
        outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
            if (request.method == "CANCEL" || request.method == "BYE") end.respond(request, 200, "");
        });
        outtest::Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        const SipMessage invite = far.waitFor("INVITE");
        ASSERT_EQ(invite.method, "INVITE");
        far.respond(invite, 180, "forkA");
        far.respond(invite, 180, "forkB");
        ASSERT_TRUE(caller.waitState(id, CallState::Ringing, 3000ms));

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

}  // namespace late_answer_test
}  // namespace
}  // namespace qvsip
