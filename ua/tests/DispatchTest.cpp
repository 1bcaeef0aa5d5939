// Request dispatch against a hand-driven far phone on loopback: OPTIONS,
// Max-Forwards, the standard answers, in-dialog requests matched on Call-ID
// and both tags, and the ACK of a 2xx that arrives again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "IncomingTestSupport.h"
#include "foundation/UdpSocket.h"

namespace qvsip {
namespace {
namespace dispatch_test {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using incomingtest::Rig;
using Dialog = FarPhone::Dialog;
using incomingtest::ring;
using incomingtest::Ringing;

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");

// The response to the request with that branch, waiting for it.
std::optional<SipMessage> answerTo(FarPhone& phone, const SipMessage& request) {
    const std::string branch = findParam(request.topVia()->params, "branch").value_or("");
    std::optional<SipMessage> found;
    phone.waitFor([&] {
        for (const auto& r : phone.received()) {
            const auto via = r.message.topVia();
            if (!r.message.isRequest && via && findParam(via->params, "branch") == branch && r.message.statusCode >= 200) {
                found = r.message;
                return true;
            }
        }
        return false;
    });
    return found;
}

// ---- OPTIONS ----

struct OptionsCase {
    const char* name;
    bool withLine;
    const char* requestUser;
    const char* toTag;
};

TEST(DispatchOptions, AnsweredAlikeWithOrWithoutLineTable) {
    const OptionsCase cases[] = {
        {"our line", true, "alice", nullptr},
        {"no such user", true, "nobody", nullptr},
        {"no line at all", false, "alice", nullptr},
        {"with a To tag", true, "alice", "given1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(incomingtest::loopbackConfig(), c.withLine);
        Dialog dialog;
        if (c.toTag) dialog.toTag = c.toTag;
        SipMessage options = rig.phone->newRequest("OPTIONS", dialog, 1);
        options.requestUri.user = c.requestUser;
        rig.phone->send(options);
        auto ok = answerTo(*rig.phone, options);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->statusCode, 200);
        const std::string tag = incomingtest::toTag(*ok);
        if (c.toTag) {
            EXPECT_EQ(tag, c.toTag);
        } else {
            EXPECT_EQ(tag.size(), 10u);
        }
        EXPECT_EQ(incomingtest::joined(*ok, "Allow"), UserAgent::Impl::kAllowedMethods);
        EXPECT_EQ(ok->header("Accept"), "application/sdp");
        EXPECT_EQ(incomingtest::joined(*ok, "Supported"), "100rel, replaces, timer");
        EXPECT_EQ(incomingtest::joined(*ok, "Allow-Events"), "presence, refer");
        EXPECT_EQ(ok->header("User-Agent"), "Velmora Networks SIP SDK v5.0");
        // In this order, right after the copied headers.
        std::vector<std::string> names;
        for (const auto& h : ok->headers) {
            if (names.empty() || names.back() != h.name) names.push_back(h.name);
        }
        const auto allow = std::find(names.begin(), names.end(), "Allow");
        ASSERT_NE(allow, names.end());
        EXPECT_EQ(std::vector<std::string>(allow, allow + 5),
                  (std::vector<std::string>{"Allow", "Accept", "Supported", "Allow-Events", "User-Agent"}));
    }
}

// A proxy relays keep-alive OPTIONS of every kind from one address: past a
// share of the transaction table each, they would leave the calls it carries
// a 503. Each is answered at once and none holds a place.
TEST(DispatchOptions, AFloodFromTheProxyLeavesItsCallsTheirPlaces) {
    // The RFC's timers: an answered request would hold its place 32 s.
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.t1 = 500ms;
    config.t2 = 4000ms;
    config.t4 = 5000ms;
    Rig rig(config);
    UdpSocket proxy;
    ASSERT_TRUE(proxy.open(false));
    ASSERT_TRUE(proxy.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const SocketAddress agent = rig.ua.localAddress(TransportKind::UDP);
    const std::string from = proxy.localAddress().toString();
    constexpr int kSent = 2100;
    int answered = 0;
    std::vector<char> buffer(65536);
    for (int i = 0; i < kSent; ++i) {
        SipMessage options = SipMessage::makeRequest("OPTIONS", SipUri("alice", "127.0.0.1", agent.port()));
        options.addHeader("Via", "SIP/2.0/UDP " + from + ";branch=z9hG4bKkeepalive" + std::to_string(i) + ";rport");
        options.addHeader("Max-Forwards", "70");
        options.addHeader("From", "<sip:proxy@127.0.0.1>;tag=p" + std::to_string(i));
        options.addHeader("To", std::string("<sip:alice@127.0.0.1>") + (i % 2 ? ";tag=gone" + std::to_string(i) : ""));
        options.addHeader("Call-ID", "keepalive" + std::to_string(i));
        options.addHeader("CSeq", "1 OPTIONS");
        const std::string text = options.toString();
        // A lost datagram is sent again, as the proxy would.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(proxy.sendTo(text.data(), text.size(), agent));
            SocketAddress source;
            const int size = proxy.recvFrom(buffer.data(), buffer.size(), source, 2000);
            if (size <= 0) continue;
            const auto answer = SipMessage::parse(std::string_view(buffer.data(), static_cast<size_t>(size)));
            if (answer && answer->statusCode == 200) ++answered;
            break;
        }
    }
    EXPECT_EQ(answered, kSent);
    EXPECT_EQ(rig.onLoop([](UserAgent::Impl& core) { return core.transactions->serverCount(); }), 0u);

    // A call the proxy brings from the same address rings.
    const Ringing call = ring(rig, kOffer);
    EXPECT_NE(call.id, -1);
    EXPECT_FALSE(call.dialog.toTag.empty());
    EXPECT_TRUE(rig.phone->responses("INVITE", 503).empty());
}

// ---- Max-Forwards, the standard answers ----

struct AnswerCase {
    const char* name;
    const char* method;
    // Which tags the request carries: none, the live call's, or a made-up To tag.
    enum Tags { None, Call, Unknown } tags;
    const char* maxForwards;
    int status;
    bool callEnds;
};

TEST(DispatchAnswers, StandardAnswersTable) {
    const AnswerCase cases[] = {
        {"BYE with Max-Forwards 0", "BYE", AnswerCase::Call, "0", 483, false},
        {"OPTIONS with Max-Forwards -1", "OPTIONS", AnswerCase::None, "-1", 483, false},
        {"unknown method", "FOO", AnswerCase::None, nullptr, 405, false},
        {"PUBLISH", "PUBLISH", AnswerCase::None, nullptr, 405, false},
        {"BYE outside any dialog", "BYE", AnswerCase::Unknown, nullptr, 481, false},
        {"BYE without To tag", "BYE", AnswerCase::None, nullptr, 481, false},
        {"re-INVITE outside any dialog", "INVITE", AnswerCase::Unknown, nullptr, 481, false},
        // The call still rings: a re-INVITE must wait for our answer to the
        // INVITE (500, RFC 3261 section 14.2), an UPDATE without offer is
        // taken in the early dialog.
        {"re-INVITE of the call", "INVITE", AnswerCase::Call, nullptr, 500, false},
        {"UPDATE of the call", "UPDATE", AnswerCase::Call, nullptr, 200, false},
        // An INFO without a DTMF body is taken and ignored; a REFER needs an
        // established call.
        {"INFO of the call", "INFO", AnswerCase::Call, nullptr, 200, false},
        {"INFO outside any dialog", "INFO", AnswerCase::Unknown, nullptr, 481, false},
        {"REFER of the call", "REFER", AnswerCase::Call, nullptr, 603, false},
        {"REFER outside any dialog", "REFER", AnswerCase::Unknown, nullptr, 481, false},
        {"PRACK", "PRACK", AnswerCase::Call, nullptr, 481, false},
        {"NOTIFY outside any dialog", "NOTIFY", AnswerCase::None, nullptr, 481, false},
        {"NOTIFY of an unknown dialog", "NOTIFY", AnswerCase::Unknown, nullptr, 481, false},
        {"MESSAGE outside any dialog", "MESSAGE", AnswerCase::None, nullptr, 200, false},
        {"MESSAGE of the call", "MESSAGE", AnswerCase::Call, nullptr, 200, false},
        {"MESSAGE of an unknown dialog", "MESSAGE", AnswerCase::Unknown, nullptr, 481, false},
        {"new SUBSCRIBE", "SUBSCRIBE", AnswerCase::None, nullptr, 489, false},
        {"SUBSCRIBE refresh of an unknown dialog", "SUBSCRIBE", AnswerCase::Unknown, nullptr, 481, false},
        {"BYE of the call", "BYE", AnswerCase::Call, nullptr, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Ringing call = ring(rig, kOffer);
        ASSERT_NE(call.id, -1);
        Dialog dialog;
        if (c.tags == AnswerCase::Call) dialog = call.dialog;
        if (c.tags == AnswerCase::Unknown) dialog.toTag = "unknown123";
        SipMessage request = rig.phone->newRequest(c.method, dialog, dialog.cseq + 1);
        if (c.maxForwards) request.setHeader("Max-Forwards", c.maxForwards);
        rig.phone->send(request);
        auto answer = answerTo(*rig.phone, request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);
        EXPECT_EQ(answer->reason, defaultReasonPhrase(c.status));
        // Refusals name the methods only for 405; a 2xx may list them.
        if (c.status >= 300) {
            EXPECT_EQ(answer->hasHeader("Allow"), c.status == 405);
        }
        if (c.status == 405) {
            EXPECT_EQ(incomingtest::joined(*answer, "Allow"), UserAgent::Impl::kAllowedMethods);
        }
        if (c.tags == AnswerCase::Call || c.tags == AnswerCase::Unknown) {
            EXPECT_EQ(incomingtest::toTag(*answer), dialog.toTag);
        }
        if (c.callEnds) {
            EXPECT_TRUE(rig.listener->waitState(call.id, CallState::Terminated));
        } else {
            EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Incoming);
        }
    }
}

// ---- dialog matching ----

struct MatchCase {
    const char* name;
    std::function<void(Dialog&)> change;
    int status;
};

TEST(DispatchDialogs, ARequestMatchesOnlyWithCallIdAndBothTagsTable) {
    const MatchCase cases[] = {
        {"all three", [](Dialog&) {}, 200},
        {"another To tag", [](Dialog& d) { d.toTag = "x" + d.toTag; }, 481},
        {"no To tag", [](Dialog& d) { d.toTag.clear(); }, 481},
        {"another From tag", [](Dialog& d) { d.fromTag = "other"; }, 481},
        {"another Call-ID", [](Dialog& d) { d.callId = "x" + d.callId; }, 481},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Ringing call = ring(rig, kOffer);
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(rig.ua.answerCall(call.id));
        ASSERT_TRUE(rig.phone->response("INVITE", 200));
        rig.phone->send(rig.phone->ack(call.dialog));
        Dialog dialog = call.dialog;
        c.change(dialog);
        SipMessage bye = rig.phone->bye(dialog);
        rig.phone->send(bye);
        auto answer = answerTo(*rig.phone, bye);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(rig.listener->waitState(call.id, CallState::Terminated));
        } else {
            EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
        }
    }
}

TEST(DispatchDialogs, AnAckWithMaxForwardsZeroIsStillTaken) {
    Rig rig;
    Ringing call = ring(rig, kOffer);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.answerCall(call.id));
    ASSERT_TRUE(rig.phone->response("INVITE", 200));
    SipMessage ack = rig.phone->ack(call.dialog);
    ack.setHeader("Max-Forwards", "0");
    rig.phone->send(ack);
    EXPECT_TRUE(calltest::eventually([&] {
        return rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->ackWaitTimer == 0; });
    }));
    EXPECT_TRUE(rig.phone->responses("ACK").empty());
}

TEST(DispatchDialogs, AStrayAckIsDroppedUnanswered) {
    Rig rig;
    Dialog dialog;
    dialog.toTag = "nosuchcall";
    rig.phone->send(rig.phone->ack(dialog));
    // An OPTIONS behind it is answered: the ACK was taken and dropped.
    SipMessage options = rig.phone->newRequest("OPTIONS", Dialog{}, 1);
    rig.phone->send(options);
    ASSERT_TRUE(answerTo(*rig.phone, options));
    EXPECT_TRUE(rig.phone->responses("ACK").empty());
}

TEST(DispatchCancel, ACancelWithoutItsInviteGets481) {
    Rig rig;
    Dialog dialog;
    rig.phone->invite(dialog);  // never sent
    SipMessage cancel = rig.phone->cancel(dialog);
    rig.phone->send(cancel);
    auto answer = answerTo(*rig.phone, cancel);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusCode, 481);
}

// ---- a 2xx the INVITE transaction no longer tracks ----

// An outgoing call in the core that has acknowledged the far phone's 2xx.
int acknowledgedCall(Rig& rig, Dialog& dialog, SipMessage& ack) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        auto& call = calltest::addCall(core, 1);
        call.state = CallState::Connected;
        call.remoteTag = "far1234567";
        call.remoteTarget.hop.address = *SocketAddress::parse("127.0.0.1", rig.phone->port());
        call.inviteCSeq = 1;
        call.localAddr = *NameAddr::parse("<sip:alice@127.0.0.1>;tag=" + call.localTag);
        call.remoteAddr = *NameAddr::parse("<sip:bob@" + rig.phone->hostPort() + ">");
        call.remoteTarget.uri = *SipUri::parse("sip:bob@" + rig.phone->hostPort());
        core.newDialogRequest(call.ack, call, "ACK", 1);
        ack = call.ack;
        // As the far phone sees the dialog: its tag is the From tag of its 2xx.
        dialog.callId = call.callId;
        dialog.fromTag = call.localTag;
        dialog.toTag = call.remoteTag;
        return call.id;
    });
}

// The 2xx of the far phone to our INVITE, written by hand.
SipMessage twoHundred(const Rig& rig, const Dialog& dialog, const std::string& method, int status) {
    SipMessage response = SipMessage::makeResponse(status, "");
    response.addHeader("Via", "SIP/2.0/UDP 127.0.0.1:" + std::to_string(rig.ua.localAddress(TransportKind::UDP).port()) +
                                  ";branch=z9hG4bKgone1234");
    response.addHeader("From", "<sip:alice@127.0.0.1>;tag=" + dialog.fromTag);
    response.addHeader("To", "<sip:bob@127.0.0.1>;tag=" + dialog.toTag);
    response.addHeader("Call-ID", dialog.callId);
    response.addHeader("CSeq", "1 " + method);
    return response;
}

TEST(DispatchStray, ARepeated2xxGetsTheStoredAckAgain) {
    Rig rig;
    Dialog dialog;
    SipMessage ack;
    acknowledgedCall(rig, dialog, ack);
    rig.phone->send(twoHundred(rig, dialog, "INVITE", 200));
    auto again = rig.phone->request("ACK");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toString(), ack.toString());  // same Via branch and CSeq
}

struct StrayCase {
    const char* name;
    const char* method;
    int status;
    std::function<void(Dialog&)> change;
};

TEST(DispatchStray, OtherStrayResponsesAreDroppedTable) {
    const StrayCase cases[] = {
        {"a 2xx to BYE", "BYE", 200, [](Dialog&) {}},
        {"a 180 to INVITE", "INVITE", 180, [](Dialog&) {}},
        {"a 486 to INVITE", "INVITE", 486, [](Dialog&) {}},
        {"a 2xx for no call", "INVITE", 200, [](Dialog& d) { d.callId = "unknown"; }},
        {"a 2xx without From tag", "INVITE", 200, [](Dialog& d) { d.fromTag.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Dialog dialog;
        SipMessage ack;
        acknowledgedCall(rig, dialog, ack);
        c.change(dialog);
        rig.phone->send(twoHundred(rig, dialog, c.method, c.status));
        // An OPTIONS behind it is answered: the response was taken.
        SipMessage options = rig.phone->newRequest("OPTIONS", Dialog{}, 1);
        rig.phone->send(options);
        ASSERT_TRUE(answerTo(*rig.phone, options));
        EXPECT_TRUE(rig.phone->requests("ACK").empty());
    }
}

}  // namespace dispatch_test
}  // namespace
}  // namespace qvsip
