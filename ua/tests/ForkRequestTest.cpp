// Forks of our INVITE seen from their own requests: a BYE in the early
// dialog the media follows, an UPDATE that offers while our INVITE's offer
// is still unanswered in its dialog or after it was answered there, and
// requests that come out of order.
// One far end on loopback plays every fork; each fork's requests come from
// it with that fork's tag.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace fork_request_test {

using namespace std::chrono_literals;
using outtest::answerSdp;
using outtest::dialogRequest;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;

// The far end answers our PRACKs and BYEs in the dialog they name.
FarEnd::Script forksEndpoint() {
    return [](FarEnd& far, const SipMessage& request) {
        if (request.method == "PRACK" || request.method == "BYE") far.respond(request, 200, toTagOf(request));
    };
}

// One outgoing call whose INVITE the far end holds; each fork answers it
// with its own tag.
struct ForkedCall {
    ForkedCall() {
        if (!caller.ready) return;
        id = caller.ua.makeCall(1, "bob");
        invite = far.waitFor("INVITE");
    }
    bool ready() const { return caller.ready && invite.method == "INVITE"; }

    // Fork A's early answer, and the media it starts (bounded).
    bool earlyMediaOfA() {
        far.respond(invite, 183, "forkA", {}, answerSdp(1, 40000));
        return caller.listener->waitFor([&] { return !caller.listener->media.empty(); });
    }
    // Waits (bounded) until the call knows that fork's early dialog.
    bool knowsFork(const std::string& tag) {
        return test::waitUntil(
            [&] { return caller.onCall(id, [&](auto* call) { return call && call->dialogOf(tag) != nullptr; }); },
            3000ms);
    }
    std::string followedTag() {
        return caller.onCall(id, [](auto* call) { return call ? call->remoteTag : std::string("(no call)"); });
    }

    FarEnd far{forksEndpoint()};
    Caller caller{far.hostPort()};
    int id = -1;
    SipMessage invite;
};

// Waits (bounded) for our final response to that request (its branch and
// CSeq); an empty message when none came.
SipMessage responseTo(FarEnd& far, const SipMessage& request, std::chrono::milliseconds bound = 3000ms) {
    const std::string branch = outtest::branchOf(request);
    const std::string cseq = headerOf(request, "CSeq");
    SipMessage found;
    test::waitUntil(
        [&] {
            for (const SipMessage& response : far.responses()) {
                if (response.statusCode >= 200 && outtest::branchOf(response) == branch &&
                    headerOf(response, "CSeq") == cseq) {
                    found = response;
                    return true;
                }
            }
            return false;
        },
        bound);
    return found;
}

// The first ACK in that fork's dialog, or an empty message (bounded).
SipMessage ackOf(FarEnd& far, const std::string& tag, std::chrono::milliseconds bound = 3000ms) {
    SipMessage found;
    test::waitUntil(
        [&] {
            for (const SipMessage& ack : far.requests("ACK")) {
                if (toTagOf(ack) == tag) {
                    found = ack;
                    return true;
                }
            }
            return false;
        },
        bound);
    return found;
}

// ---- BYE in the early dialog the media follows ----

// Fork A plays early media, fork B rings; A leaves with BYE in its early
// dialog (RFC 3261 section 15: that early dialog ends). The INVITE is still
// pending in B's dialog: B's 2xx must get its ACK (RFC 3261 section
// 13.2.2.4), and the call goes on with B as it does when another fork leaves.
TEST(ForkRequest, AByeOfTheEarlyMediaForkLeavesTheOtherForksOfThePendingInvite) {
    ForkedCall call;
    ASSERT_TRUE(call.ready());
    ASSERT_TRUE(call.earlyMediaOfA());
    call.far.respond(call.invite, 180, "forkB");
    ASSERT_TRUE(call.knowsFork("forkB"));

    const SipMessage bye = dialogRequest(call.far, call.invite, "forkA", "BYE", 1);
    ASSERT_EQ(responseTo(call.far, bye).statusCode, 200);
    EXPECT_NE(call.followedTag(), "(no call)")
        << "the call ended with its INVITE pending in fork B's dialog and no CANCEL sent";

    call.far.respond(call.invite, 200, "forkB", {}, answerSdp(1, 40200));
    EXPECT_EQ(ackOf(call.far, "forkB").method, "ACK") << "fork B's 2xx got no ACK";
    EXPECT_TRUE(call.caller.waitState(call.id, CallState::Connected, 3000ms));
    EXPECT_EQ(call.followedTag(), "forkB");
    EXPECT_EQ(call.far.count("CANCEL"), 0u);
}

// The BYE of the confirmed dialog ends the call also once the 2xx window of
// the INVITE has closed: a fork leaves only before the 2xx.
TEST(ForkRequest, AByeOfTheConfirmedDialogAfterThe2xxWindowEndsTheCall) {
    ForkedCall call;
    ASSERT_TRUE(call.ready());
    call.far.respond(call.invite, 200, "forkA", {}, answerSdp(1, 40000));
    ASSERT_TRUE(call.caller.waitState(call.id, CallState::Connected, 3000ms));
    // The window's end, as its timer ends it 64 x T1 after the 2xx.
    auto& core = call.caller.core();
    core.loop.invoke([&] { core.forgetAnsweredInvite(call.id); });
    const SipMessage bye = dialogRequest(call.far, call.invite, "forkA", "BYE", 1);
    ASSERT_EQ(responseTo(call.far, bye).statusCode, 200);
    EXPECT_TRUE(call.caller.waitState(call.id, CallState::Terminated, 3000ms));
}

// ---- an offer in an early dialog whose fork has not answered ours ----

// Fork B has sent no answer to our INVITE's offer when it offers by UPDATE
// in its early dialog: our offer is still outstanding there, so the UPDATE
// gets 491 (RFC 3311 section 5.2) and neither its session nor the call's
// media changes. Once with no early media at all, once with fork A's.
struct OfferCase {
    const char* name;
    bool earlyMediaOfA;
};

const OfferCase kOfferCases[] = {
    {"no fork answered yet", false},
    {"fork A plays early media", true},
};

TEST(ForkRequest, AnUpdateOfferBeforeTheForkAnsweredOursIsRefused491) {
    for (const OfferCase& c : kOfferCases) {
        SCOPED_TRACE(c.name);
        ForkedCall call;
        ASSERT_TRUE(call.ready());
        if (c.earlyMediaOfA) {
            ASSERT_TRUE(call.earlyMediaOfA());
        }
        call.far.respond(call.invite, 180, "forkB");
        ASSERT_TRUE(call.knowsFork("forkB"));

        const SipMessage update = dialogRequest(call.far, call.invite, "forkB", "UPDATE", 2, answerSdp(7, 40400));
        EXPECT_EQ(responseTo(call.far, update).statusCode, 491);
        EXPECT_FALSE(call.caller.onCall(call.id, [](auto* record) {
            const CallDialog* b = record ? record->dialogOf("forkB") : nullptr;
            return b && b->remoteSdp.has_value();
        })) << "fork B's session took its offer";
        EXPECT_EQ(call.followedTag(), c.earlyMediaOfA ? "forkA" : "");
    }
}

// ---- an offer of a fork that has answered ours ----

// A fork rejected the audio of our INVITE's offer in its early answer (port
// 0, RFC 3264 section 6): our offer is answered in its dialog, so its later
// offer by UPDATE crosses nothing and must not get 491 (RFC 3311 section
// 5.2 refuses only while our own offer waits for its answer).
TEST(ForkRequest, AnUpdateOfferAfterTheForksEarlyAnswerIsNotRefused491) {
    outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
        if (request.method == "PRACK") end.respond(request, 200, outtest::toTagOf(request));
    });
    outtest::Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");

    const std::string rejected =
        "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\n";
    far.respond(invite, 183, "forkA", {}, rejected);
    ASSERT_TRUE(test::waitUntil(
        [&] { return caller.onCall(id, [](auto* call) { return call && call->dialogOf("forkA") != nullptr; }); },
        3000ms));

    const SipMessage update = outtest::dialogRequest(far, invite, "forkA", "UPDATE", 1, outtest::answerSdp(2, 40600));
    const SipMessage response = far.waitForResponseTo(update, 3000ms);
    EXPECT_EQ(response.statusCode, 200) << "our offer was answered in fork A's dialog, yet its offer got "
                                        << response.statusCode;
}

// ---- requests out of order in one dialog ----

// Each dialog keeps the peer's last CSeq; a request below it is out of
// order and gets 500 (RFC 3261 section 12.2.2). Fork B's early dialog, and
// the dialog fork A's 2xx confirmed.
struct OrderCase {
    const char* name;
    bool confirmed;
};

const OrderCase kOrderCases[] = {
    {"early dialog of fork B", false},
    {"confirmed dialog of fork A", true},
};

TEST(ForkRequest, ARequestBelowTheDialogsRemoteCSeqIsRefused500) {
    for (const OrderCase& c : kOrderCases) {
        SCOPED_TRACE(c.name);
        ForkedCall call;
        ASSERT_TRUE(call.ready());
        ASSERT_TRUE(call.earlyMediaOfA());
        call.far.respond(call.invite, 180, "forkB");
        if (c.confirmed) {
            call.far.respond(call.invite, 200, "forkA", {}, answerSdp(1, 40000));
            ASSERT_TRUE(call.caller.waitState(call.id, CallState::Connected));
        } else {
            ASSERT_TRUE(call.knowsFork("forkB"));
        }
        const std::string tag = c.confirmed ? "forkA" : "forkB";
        const SipMessage first = dialogRequest(call.far, call.invite, tag, "UPDATE", 5);
        ASSERT_EQ(responseTo(call.far, first).statusCode, 200);
        const SipMessage older = dialogRequest(call.far, call.invite, tag, "UPDATE", 3);
        EXPECT_EQ(responseTo(call.far, older).statusCode, 500);
    }
}

}  // namespace fork_request_test
}  // namespace
}  // namespace qvsip
