// Ending calls from our side against a scripted far end: CANCEL in each
// early state (deferred, racing a 2xx, ignored), BYE and its outcomes, the
// no-answer limit and the calls' part of the user agent's shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "sip/Digest.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace ending_call_test {

using namespace std::chrono_literals;
using outtest::answerSdp;
using outtest::branchOf;
using outtest::Caller;
using outtest::FarEnd;
using outtest::headerOf;
using outtest::toTagOf;

// Rings and waits; answers CANCEL with 200 and then the INVITE with 487, and
// every BYE with 200.
void ringAndHonourCancel(FarEnd& far, const SipMessage& request) {
    if (request.method == "INVITE") far.respond(request, 180, "far1");
    if (request.method == "BYE") far.respond(request, 200);
    if (request.method == "CANCEL") {
        far.respond(request, 200, "far1");
        far.respond(far.requests("INVITE").back(), 487, "far1");
    }
}

// Answers every INVITE with a 2xx and SDP; BYE with the given status, or not
// at all for 0.
FarEnd::Script answerThenBye(int byeStatus) {
    return [byeStatus](FarEnd& far, const SipMessage& request) {
        if (request.method == "INVITE") far.respond(request, 200, "far1", {}, answerSdp());
        if (request.method == "BYE" && byeStatus != 0) far.respond(request, byeStatus);
    };
}

std::vector<CallState> states(Caller& caller, int id) {
    std::vector<CallState> found;
    for (const auto& report : caller.reports(id)) found.push_back(report.info.state);
    return found;
}

TEST(HangUp, RingingCallIsCancelledOnTheInvitesBranch) {
    FarEnd far(ringAndHonourCancel);
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));

    const SipMessage invite = far.requests("INVITE")[0];
    const SipMessage cancel = far.waitFor("CANCEL");
    EXPECT_EQ(branchOf(cancel), branchOf(invite));
    EXPECT_EQ(headerOf(cancel, "CSeq"), "1 CANCEL");
    EXPECT_EQ(cancel.requestUri, invite.requestUri);
    EXPECT_EQ(headerOf(cancel, "From"), headerOf(invite, "From"));
    EXPECT_EQ(headerOf(cancel, "To"), headerOf(invite, "To"));
    EXPECT_EQ(cancel.callId(), invite.callId());
    EXPECT_EQ(headerOf(cancel, "Max-Forwards"), "70");
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing,
                                                          CallState::Disconnecting, CallState::Terminated}));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 487);
    EXPECT_EQ(end.reason, "Request Terminated");
}

TEST(HangUp, BeforeAnyProvisionalTheCancelWaitsForTheFirst) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "CANCEL") {
            far.respond(request, 200, "far1");
            far.respond(far.requests("INVITE").back(), 487, "far1");
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    EXPECT_TRUE(caller.ua.hangupCall(id));
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Disconnecting);
    EXPECT_TRUE(caller.onCall(id, [](auto* call) { return call->cancelPending; }));
    EXPECT_EQ(far.count("CANCEL"), 0u);

    // Even a 100 lets the CANCEL go; the state stays Disconnecting.
    far.respond(invite, 100);
    ASSERT_EQ(branchOf(far.waitFor("CANCEL")), branchOf(invite));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 487);
    EXPECT_EQ(states(caller, id),
              (std::vector<CallState>{CallState::Calling, CallState::Disconnecting, CallState::Terminated}));
}

TEST(HangUp, TwoXxCrossingTheCancelIsAcknowledgedThenEndedWithBye) {
    // The far end answers the CANCEL 200 but the INVITE 200 as well.
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "INVITE") far.respond(request, 180, "far1");
        if (request.method == "BYE") far.respond(request, 200);
        if (request.method == "CANCEL") {
            far.respond(far.requests("INVITE").back(), 200, "far1", {}, answerSdp());
            far.respond(request, 200, "far1");
        }
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    caller.ua.hangupCall(id);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(toTagOf(far.waitFor("ACK")), "far1");
    const SipMessage bye = far.waitFor("BYE");
    EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(toTagOf(bye), "far1");
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    for (const auto& report : caller.reports(id)) EXPECT_NE(report.info.state, CallState::Connected);
    EXPECT_TRUE(caller.listener->media.empty());
}

TEST(HangUp, TwoXxAfterADeferredCancelIsAcknowledgedThenEndedWithBye) {
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "BYE") far.respond(request, 200);
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    caller.ua.hangupCall(id);
    far.respond(invite, 200, "far1", {}, answerSdp());
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(far.count("CANCEL"), 0u);
    EXPECT_EQ(far.count("ACK"), 1u);
    EXPECT_EQ(far.count("BYE"), 1u);
}

// The far end rings, takes the CANCEL with 200 and then never answers the
// INVITE: the call ends 64 x T1 after the CANCEL instead of staying
// Disconnecting.
TEST(HangUp, CancelWithoutFinalResponseEndsAfter64T1) {
    calltest::LogCapture log;
    FarEnd far([](FarEnd& far, const SipMessage& request) {
        if (request.method == "INVITE") far.respond(request, 180, "far1");
        if (request.method == "CANCEL") far.respond(request, 200, "far1");
    });
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing));
    caller.ua.hangupCall(id);
    // A late provisional does not bring the call back to ringing.
    far.respond(far.requests("INVITE")[0], 183, "far1");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 15s));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 408);
    EXPECT_EQ(end.reason, "Request Timeout");
    EXPECT_TRUE(log.contains("call " + std::to_string(id) + ": no final response after CANCEL, terminating"));
    EXPECT_EQ(states(caller, id), (std::vector<CallState>{CallState::Calling, CallState::Ringing,
                                                          CallState::Disconnecting, CallState::Terminated}));
    EXPECT_EQ(far.count("CANCEL"), 1u);
    // The INVITE transaction is dropped with it, not kept for the rest of the run.
    EXPECT_TRUE(calltest::eventually(
        [&] { return caller.core().loop.invoke([&] { return caller.core().transactions->clientCount(); }) == 0; }));
}

TEST(HangUp, ConnectedCallSendsByeAndStopsMediaAtOnce) {
    FarEnd far(answerThenBye(0));
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    ASSERT_TRUE(caller.ua.callMedia(id) != nullptr);
    EXPECT_TRUE(caller.ua.hangupCall(id));
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Disconnecting);
    EXPECT_EQ(caller.ua.callMedia(id), nullptr);

    const SipMessage bye = far.waitFor("BYE");
    const SipMessage ack = far.requests("ACK")[0];
    EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(toTagOf(bye), "far1");
    EXPECT_EQ(headerOf(bye, "From"), headerOf(ack, "From"));
    EXPECT_EQ(bye.requestUri, ack.requestUri);

    // Twice: true, and nothing more is sent.
    EXPECT_TRUE(caller.ua.hangupCall(id));
    far.respond(bye, 200);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(far.count("BYE"), 1u);
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 200);
    EXPECT_EQ(end.reason, "BYE completed");
    EXPECT_FALSE(caller.ua.hangupCall(id));
}

struct ByeCase {
    const char* name;
    int farStatus;  // 0: no answer at all
    int status;
    const char* reason;
};

TEST(HangUp, EveryByeOutcomeEndsTheCall) {
    const ByeCase cases[] = {
        {"481 ends the call too", 481, 481, "BYE completed"},
        {"an error ends it with that status", 500, 500, "BYE completed"},
        {"no answer ends it with 408", 0, 408, "BYE completed"},
        // A challenge with nothing to answer leaves the far end without our BYE.
        {"a 401 left unanswered ends it, not completed", 401, 401, "BYE not completed"},
        {"a 407 left unanswered ends it, not completed", 407, 407, "BYE not completed"},
    };
    for (const ByeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FarEnd far(answerThenBye(c.farStatus));
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, CallState::Connected));
        caller.ua.hangupCall(id);
        ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 15s));
        const auto end = caller.last(id, CallState::Terminated);
        EXPECT_EQ(end.statusCode, c.status);
        EXPECT_EQ(end.reason, c.reason);
    }
}

TEST(HangUp, SessionExpiryReasonIsReportedWhenTheByeCompletes) {
    FarEnd far(answerThenBye(200));
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    auto& core = caller.core();
    core.loop.invoke([&] {
        UserAgent::Impl::Call* call = core.findCall(id);
        call->endReason = "Session timer expired";
        core.sendBye(*call);
    });
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    EXPECT_EQ(caller.last(id, CallState::Terminated).reason, "Session timer expired");
}

TEST(NoAnswer, RingingCallIsCancelledWhenTheLimitPasses) {
    calltest::LogCapture log;
    FarEnd far(ringAndHonourCancel);
    UserAgentConfig config = outtest::callConfig();
    config.noAnswerTimeoutSec = 1;
    Caller caller(far.hostPort(), config);
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, 10s));
    EXPECT_TRUE(log.contains("call " + std::to_string(id) + " not answered in time, cancelling"));
    EXPECT_EQ(far.count("CANCEL"), 1u);
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 487);
}

TEST(NoAnswer, TimerLeavesConnectedAndDeferredCallsAlone) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    auto& core = caller.core();
    // Hung up before any provisional, then the limit passes: the INVITE's own
    // time-out will end the call, nothing is sent now.
    caller.ua.hangupCall(id);
    core.loop.invoke([&] { core.onNoAnswer(id); });
    EXPECT_EQ(caller.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Disconnecting);
    EXPECT_EQ(far.count("CANCEL"), 0u);

    far.respond(invite, 200, "far1", {}, answerSdp());
    ASSERT_TRUE(far.waitFor("BYE").method == "BYE");
}

// ---- shutdown ----

// A far end that answers INVITEs by their user: "talk" connects, "ring" rings,
// "silent" gets nothing; BYE and CANCEL are left unanswered.
void byUser(FarEnd& far, const SipMessage& request) {
    if (request.method != "INVITE") return;
    if (request.requestUri.user == "talk") far.respond(request, 200, "far1", {}, answerSdp());
    if (request.requestUri.user == "ring" || request.requestUri.user == "cancelled") far.respond(request, 180, "far1");
    if (request.requestUri.user == "closing") far.respond(request, 200, "far1");
}

TEST(Shutdown, ByeForConnectedCancelForRingingNothingElseAndNoTermination) {
    FarEnd far(byUser);
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int talk = caller.ua.makeCall(1, "talk");
    ASSERT_TRUE(caller.waitState(talk, CallState::Connected));
    const int ring = caller.ua.makeCall(1, "ring");
    ASSERT_TRUE(caller.waitState(ring, CallState::Ringing));
    const int silent = caller.ua.makeCall(1, "silent");
    const int cancelled = caller.ua.makeCall(1, "cancelled");
    ASSERT_TRUE(caller.waitState(cancelled, CallState::Ringing));
    caller.ua.hangupCall(cancelled);
    // A 2xx without SDP: ACK and BYE, the BYE left pending.
    const int closing = caller.ua.makeCall(1, "closing");
    ASSERT_TRUE(caller.waitState(closing, CallState::Disconnecting));
    ASSERT_EQ(far.waitFor("INVITE", 5).method, "INVITE");
    ASSERT_EQ(far.waitFor("CANCEL").method, "CANCEL");
    ASSERT_EQ(far.waitFor("BYE").method, "BYE");
    const size_t reportsBefore = caller.core().loop.invoke([&] { return caller.listener->states.size(); });
    std::map<std::string, int> idByCallId;
    for (int id : {talk, ring, silent, cancelled, closing}) idByCallId[caller.ua.callInfo(id).value_or(CallInfo{}).callId] = id;

    caller.ua.stop();

    const SipMessage bye = far.waitFor("BYE", 2);
    const SipMessage cancel = far.waitFor("CANCEL", 2);
    EXPECT_EQ(idByCallId[bye.callId()], talk);
    EXPECT_EQ(toTagOf(bye), "far1");
    EXPECT_EQ(idByCallId[cancel.callId()], ring);
    // In call id order.
    const auto all = far.requests();
    const auto at = [&](const SipMessage& wanted) {
        return std::find_if(all.begin(), all.end(), [&](const SipMessage& m) {
            return m.method == wanted.method && branchOf(m) == branchOf(wanted);
        }) - all.begin();
    };
    EXPECT_LT(at(bye), at(cancel));
    // Nothing more: the cancelling call, the pending BYE and the call without
    // a provisional response get no message.
    EXPECT_TRUE(far.waitFor("CANCEL", 3, 200ms).method.empty());
    EXPECT_EQ(far.count("BYE"), 2u);

    const auto& after = caller.listener->states;
    std::vector<std::pair<int, CallState>> reported;
    for (size_t i = reportsBefore; i < after.size(); ++i) reported.emplace_back(after[i].info.id, after[i].info.state);
    EXPECT_EQ(reported, (std::vector<std::pair<int, CallState>>{{talk, CallState::Disconnecting},
                                                                {ring, CallState::Disconnecting}}));
    EXPECT_TRUE(caller.ua.calls().empty());
    (void)silent;
}

// An INVITE from the far end to our line 1, with an offer.
SipMessage incomingInvite(const FarEnd& far, const std::string& callId) {
    SipMessage invite = SipMessage::makeRequest("INVITE", *SipUri::parse("sip:alice@127.0.0.1"));
    invite.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + callId);
    invite.addHeader("Max-Forwards", "70");
    invite.addHeader("From", "<sip:carol@127.0.0.1>;tag=c1");
    invite.addHeader("To", "<sip:alice@127.0.0.1>");
    invite.addHeader("Call-ID", callId);
    invite.addHeader("CSeq", "7 INVITE");
    invite.addHeader("Contact", "<sip:carol@" + far.hostPort() + ">");
    invite.setBody(answerSdp(), "application/sdp");
    return invite;
}

// Waits (bounded) for a ringing incoming call and gives its id; -1 when none came.
int waitIncoming(Caller& caller) {
    int id = -1;
    calltest::eventually([&] {
        for (const CallInfo& info : caller.ua.calls()) {
            if (info.incoming && info.state == CallState::Incoming) id = info.id;
        }
        return id != -1;
    });
    return id;
}

TEST(HangUp, RingingIncomingCallIsDeclined) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    far.sendTo(incomingInvite(far, "incoming-603"), caller.ua.localAddress(TransportKind::UDP));
    const int id = waitIncoming(caller);
    ASSERT_NE(id, -1);
    EXPECT_TRUE(caller.ua.hangupCall(id));
    const SipMessage decline = far.waitForResponse(603);
    EXPECT_EQ(decline.reason, "Decline");
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    const auto end = caller.last(id, CallState::Terminated);
    EXPECT_EQ(end.statusCode, 603);
    EXPECT_EQ(end.reason, "Decline");
    EXPECT_FALSE(caller.ua.hangupCall(id));
}

// An incoming call still ringing gets 480 from the shutdown, and no report.
TEST(Shutdown, RingingIncomingCallIsAnswered480) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    far.sendTo(incomingInvite(far, "incoming-480"), caller.ua.localAddress(TransportKind::UDP));
    const int id = waitIncoming(caller);
    ASSERT_NE(id, -1);
    const std::string localTag = caller.onCall(id, [](auto* call) { return call->localTag; });
    caller.ua.stop();

    const SipMessage unavailable = far.waitForResponse(480);
    EXPECT_EQ(unavailable.reason, "Temporarily Unavailable");
    EXPECT_EQ(toTagOf(unavailable), localTag);
    EXPECT_EQ(unavailable.callId(), "incoming-480");
    EXPECT_FALSE(unavailable.hasHeader("User-Agent"));
    EXPECT_TRUE(caller.ua.calls().empty());
    EXPECT_TRUE(caller.reports(id).empty());
}

// ---- shutdown that waits for its requests ----

// How the far end takes the request that ends the call at the stop.
enum class AtStop { LoseFirstCopy, Challenge401, Challenge407, CancelThen487 };

struct StopCase {
    const char* name;
    AtStop far;
};

const StopCase kStopCases[] = {
    {"BYE whose first copy is lost", AtStop::LoseFirstCopy},
    {"BYE challenged with 401", AtStop::Challenge401},
    {"BYE challenged with 407", AtStop::Challenge407},
    {"CANCEL answered 200, then the INVITE 487", AtStop::CancelThen487},
};

std::string stopChallenge(int status) {
    return std::string("Digest realm=\"") + (status == 407 ? "proxy.test" : "far.test") +
           "\", nonce=\"exit1\", qop=\"auth\", algorithm=MD5";
}

// RFC 3261 section 17.1.2 and 22.2/22.3: what the stop sends is repeated
// and its challenge answered until it has its answer, within the bound; the
// stop returns then, not at the bound, and reports no call Terminated.
TEST(ShutdownWait, TheRequestsOfTheStopFinishWithinTheBoundTable) {
    for (const StopCase& c : kStopCases) {
        SCOPED_TRACE(c.name);
        FarEnd far([&c](FarEnd& far, const SipMessage& request) {
            if (request.method == "INVITE") {
                if (c.far == AtStop::CancelThen487) {
                    far.respond(request, 180, "far1");
                } else {
                    far.respond(request, 200, "far1", {}, answerSdp());
                }
            }
            if (request.method == "CANCEL") {
                far.respond(request, 200, "far1");
                far.respond(far.requests("INVITE").back(), 487, "far1");
            }
            if (request.method != "BYE" || c.far == AtStop::LoseFirstCopy) return;
            const int status = c.far == AtStop::Challenge407 ? 407 : 401;
            const char* header = status == 407 ? "Proxy-Authorization" : "Authorization";
            if (request.hasHeader(header)) {
                far.respond(request, 200);
            } else {
                far.respond(request, status, "far1",
                            {{status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", stopChallenge(status)}});
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        const int id = caller.ua.makeCall(1, "bob");
        ASSERT_TRUE(caller.waitState(id, c.far == AtStop::CancelThen487 ? CallState::Ringing : CallState::Connected));
        const size_t reportsBefore = caller.core().loop.invoke([&] { return caller.listener->states.size(); });

        auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
        if (c.far == AtStop::LoseFirstCopy) {
            const SipMessage bye = far.waitFor("BYE");
            ASSERT_EQ(bye.method, "BYE");
            ASSERT_TRUE(test::waitUntil([&] { return far.arrivals("BYE") >= 2; }, 10000ms));
            far.respond(bye, 200);
        }
        // Ended by the answer, long before the bound.
        ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);

        if (c.far == AtStop::CancelThen487) {
            // The 487 has its ACK: the INVITE transaction was still there.
            const SipMessage ack = far.waitFor("ACK", 1, 2000ms);
            ASSERT_EQ(ack.method, "ACK");
            EXPECT_EQ(toTagOf(ack), "far1");
            EXPECT_EQ(ack.cseq()->number, far.requests("INVITE").back().cseq()->number);
        } else if (c.far != AtStop::LoseFirstCopy) {
            const auto byes = far.requests("BYE");
            ASSERT_EQ(byes.size(), 2u);
            EXPECT_EQ(byes[1].cseq()->number, byes[0].cseq()->number + 1);
            const bool proxy = c.far == AtStop::Challenge407;
            EXPECT_TRUE(verifyDigestAuthorization(headerOf(byes[1], proxy ? "Proxy-Authorization" : "Authorization"),
                                                  "BYE", "s3cret-pw", proxy ? "proxy.test" : "far.test", "exit1"));
        }
        // The call went Disconnecting with its request and is never reported ended.
        const auto& after = caller.listener->states;
        std::vector<CallState> reported;
        for (size_t i = reportsBefore; i < after.size(); ++i) reported.push_back(after[i].info.state);
        EXPECT_EQ(reported, std::vector<CallState>{CallState::Disconnecting});
        EXPECT_TRUE(caller.ua.calls().empty());
    }
}

// Nothing under way: the stop does not wait, whatever the bound.
TEST(ShutdownWait, NothingUnderWayStopsAtOnce) {
    FarEnd far(byUser);
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(caller.ua.running());
}

// An INVITE nobody answers gets nothing at the stop and holds it up no longer
// than its own transaction lasts (64 x T1), far below the bound.
TEST(ShutdownWait, ASilentInviteHoldsTheStopNoLongerThanItsTransaction) {
    FarEnd far(byUser);
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    caller.ua.makeCall(1, "silent");
    ASSERT_EQ(far.waitFor("INVITE").method, "INVITE");
    auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(caller.ua.running());
    EXPECT_EQ(far.count("CANCEL"), 0u);
}

// An INVITE with no provisional response yet may not be cancelled (RFC 3261
// section 9.1), but the stop waits for one: the far phone, once it rings or
// answers, is told the call is off instead of ringing for nobody.
TEST(ShutdownWait, AnInviteWithoutAProvisionalIsEndedWhenTheFarEndSpeaks) {
    const struct {
        const char* name;
        int status;
    } cases[] = {{"it rings: CANCEL", 180}, {"it answers: ACK and BYE", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FarEnd far([](FarEnd& far, const SipMessage& request) {
            if (request.method == "BYE") far.respond(request, 200);
            if (request.method == "CANCEL") {
                far.respond(request, 200, "far1");
                far.respond(far.requests("INVITE").back(), 487, "far1");
            }
        });
        Caller caller(far.hostPort());
        ASSERT_TRUE(caller.ready);
        caller.ua.makeCall(1, "late");
        const SipMessage invite = far.waitFor("INVITE");
        ASSERT_EQ(invite.method, "INVITE");

        auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
        // The stop has sent its requests (or, ending at once, is over).
        ASSERT_TRUE(test::waitUntil(
            [&] {
                try {
                    return stopped.wait_for(0s) == std::future_status::ready ||
                           caller.core().loop.invoke([&] { return caller.core().closing; });
                } catch (const std::future_error&) {
                    return true;
                }
            },
            10000ms));
        if (c.status == 180) {
            far.respond(invite, 180, "far1");
            EXPECT_EQ(far.waitFor("CANCEL", 1, 5000ms).method, "CANCEL");
        } else {
            far.respond(invite, 200, "far1", {}, answerSdp());
            EXPECT_EQ(far.waitFor("ACK", 1, 5000ms).method, "ACK");
            EXPECT_EQ(far.waitFor("BYE", 1, 5000ms).method, "BYE");
        }
        ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(caller.ua.calls().empty());
    }
}

// A call still ringing gets its 480 at the stop; like a request, that answer
// is repeated until the caller's ACK takes it (RFC 3261 section 17.2.1), or
// the caller's phone rings on for nobody when the first copy is lost.
TEST(ShutdownWait, The480OfARingingCallIsRepeatedUntilItsAck) {
    FarEnd far;
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const SipMessage invite = incomingInvite(far, "incoming-480-lost");
    const SocketAddress ua = caller.ua.localAddress(TransportKind::UDP);
    far.sendTo(invite, ua);
    ASSERT_NE(waitIncoming(caller), -1);

    auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
    const auto copies = [&] {
        const auto all = far.responses();
        return std::count_if(all.begin(), all.end(), [](const SipMessage& r) { return r.statusCode == 480; });
    };
    // The first copy is taken as lost: no ACK until the second.
    EXPECT_TRUE(test::waitUntil([&] { return copies() >= 2; }, 10000ms));
    const SipMessage unavailable = far.waitForResponse(480);
    ASSERT_EQ(unavailable.statusCode, 480);
    SipMessage ack = SipMessage::makeRequest("ACK", invite.requestUri);
    ack.addHeader("Via", headerOf(invite, "Via"));
    ack.addHeader("Max-Forwards", "70");
    ack.addHeader("From", headerOf(invite, "From"));
    ack.addHeader("To", headerOf(unavailable, "To"));
    ack.addHeader("Call-ID", invite.callId());
    ack.addHeader("CSeq", "7 ACK");
    far.sendTo(ack, ua);
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(caller.ua.calls().empty());
}

// A call the stop left unanswered cannot start while the stop waits for
// another call's BYE.
TEST(ShutdownWait, ANewCallWhileTheStopWaitsIsTurnedAway) {
    FarEnd far(byUser);
    Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int talk = caller.ua.makeCall(1, "talk");
    ASSERT_TRUE(caller.waitState(talk, CallState::Connected));
    const SocketAddress ua = caller.ua.localAddress(TransportKind::UDP);
    auto stopped = std::async(std::launch::async, [&] { caller.ua.stop(std::chrono::minutes(1)); });
    const SipMessage bye = far.waitFor("BYE");
    ASSERT_EQ(bye.method, "BYE");
    far.sendTo(incomingInvite(far, "during-stop"), ua);
    EXPECT_EQ(far.waitForResponse(480).callId(), "during-stop");
    far.respond(bye, 200);
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    for (const auto& report : caller.listener->states) EXPECT_EQ(report.info.id, talk);
}

}  // namespace ending_call_test
}  // namespace
}  // namespace qvsip
