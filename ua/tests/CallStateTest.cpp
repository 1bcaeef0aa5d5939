// Call records: state reports, the line for a request, in-dialog requests,
// responses and the end of a call.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "foundation/TextUtil.h"
#include "foundation/UdpSocket.h"

namespace qvsip {
namespace {
namespace call_state_test {

using calltest::addCall;
using calltest::Call;
using calltest::LogCapture;
using calltest::RecordingListener;

struct Core {
    Core() : core(std::make_shared<UserAgent::Impl>(calltest::loopbackConfig())) {
        core->listener = listener;
    }
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<UserAgent::Impl> core;
};

struct StateStep {
    CallState state;
    int status;
    const char* reason;
};
struct StateCase {
    const char* name;
    std::vector<StateStep> steps;
    std::vector<CallState> reported;
    int finalStatus;
};

TEST(CallState, EachChangeReportedOnceAndTerminatedAlways) {
    const StateCase cases[] = {
        {"ringing twice", {{CallState::Ringing, 180, "Ringing"}, {CallState::Ringing, 180, "Ringing"}},
         {CallState::Ringing}, 180},
        {"proceeding then ringing",
         {{CallState::Proceeding, 101, "Dialog"}, {CallState::Ringing, 183, "Session Progress"}},
         {CallState::Proceeding, CallState::Ringing}, 183},
        {"status 0 keeps the last status", {{CallState::Ringing, 180, ""}, {CallState::Disconnecting, 0, ""}},
         {CallState::Ringing, CallState::Disconnecting}, 180},
        {"terminated twice", {{CallState::Terminated, 487, "Cancelled"}, {CallState::Terminated, 487, "Cancelled"}},
         {CallState::Terminated, CallState::Terminated}, 487},
        {"same state as the new record", {{CallState::Calling, 0, ""}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core t;
        Call& call = addCall(*t.core);
        for (const auto& step : c.steps) t.core->setCallState(call, step.state, step.status, step.reason);
        std::vector<CallState> reported;
        for (const auto& report : t.listener->states) reported.push_back(report.info.state);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(call.statusCode, c.finalStatus);
        if (!t.listener->states.empty()) {
            EXPECT_EQ(t.listener->states.back().statusCode, c.steps.back().status);
            EXPECT_EQ(t.listener->states.back().reason, c.steps.back().reason);
            EXPECT_EQ(t.listener->states.back().info.statusCode, c.finalStatus);
        }
    }
}

TEST(CallState, LogLineCarriesTheStatusOnlyWhenGiven) {
    Core t;
    Call& call = addCall(*t.core);
    LogCapture log;
    t.core->setCallState(call, CallState::Ringing, 180, "Ringing");
    t.core->setCallState(call, CallState::Disconnecting, 0, "");
    const std::string id = std::to_string(call.id);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "call " + id + " -> Ringing (180)");
    EXPECT_EQ(lines[1], "call " + id + " -> Disconnecting");
}

TEST(CallState, ListenerThatEndsTheCallLeavesNoRecord) {
    Core t;
    Call& call = addCall(*t.core);
    const int id = call.id;
    UserAgent::Impl* core = t.core.get();
    t.listener->onState = [core, id](const CallInfo& info) {
        if (info.state != CallState::Terminated) {
            if (auto* again = core->findCall(id)) core->endCall(*again, 480, "Temporarily Unavailable");
        }
    };
    t.core->setCallState(call, CallState::Ringing, 180, "Ringing");
    EXPECT_EQ(t.core->findCall(id), nullptr);
    ASSERT_EQ(t.listener->states.size(), 2u);
    EXPECT_EQ(t.listener->states[1].info.state, CallState::Terminated);
}

struct LineCase {
    const char* name;
    std::string requestUser;
    std::string toUser;
    int expectedLine;
};

TEST(CallLookup, LineForRequest) {
    const LineCase cases[] = {
        {"request URI names line 1", "alice", "bob", 1},
        {"only the To names line 2", "nobody", "bob", 2},
        {"neither names a line", "nobody", "noone", 1},
        {"comparison keeps case", "Bob", "BOB", 1},
        {"request URI wins over To in line order", "carol", "alice", 1},
    };
    Core t;
    const std::array<std::string, 3> users{"alice", "bob", "carol"};
    for (int id = 1; id <= 3; ++id) {
        t.core->lines[id].id = id;
        t.core->lines[id].config.user = users[id - 1];
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipMessage request = SipMessage::makeRequest("INVITE", SipUri(c.requestUser, "127.0.0.1", 5060));
        request.addHeader("To", "<sip:" + c.toUser + "@example.com>");
        auto* line = t.core->findLineForRequest(request);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->id, c.expectedLine);
    }
    // An unparsable To leaves the Request-URI alone to decide.
    SipMessage request = SipMessage::makeRequest("MESSAGE", SipUri("bob", "127.0.0.1", 0));
    request.addHeader("To", "<sip:carol@example.com");
    ASSERT_NE(t.core->findLineForRequest(request), nullptr);
    EXPECT_EQ(t.core->findLineForRequest(request)->id, 2);

    Core empty;
    EXPECT_EQ(empty.core->findLineForRequest(request), nullptr);
}

std::vector<std::string> headerNames(const SipMessage& message) {
    std::vector<std::string> names;
    for (const auto& header : message.headers) names.push_back(header.name);
    return names;
}

struct DialogRequestCase {
    std::string method;
    bool contact;
};

TEST(CallDialogRequest, HeadersInOrderWithRouteSetAndContactWhereNeeded) {
    const DialogRequestCase cases[] = {{"BYE", false},    {"ACK", false},   {"INFO", false}, {"PRACK", false},
                                       {"INVITE", true},  {"UPDATE", true}, {"REFER", true}, {"NOTIFY", true}};
    Core t;
    t.core->lines[1].id = 1;
    t.core->lines[1].config.user = "alice";
    Call& call = addCall(*t.core, 1);
    call.localAddr = *NameAddr::parse("\"Alice\" <sip:alice@example.com>;tag=abc");
    call.remoteAddr = *NameAddr::parse("<sip:bob@example.org>;tag=stale");
    call.remoteTag = "xyz";
    call.remoteTarget.uri = SipUri("bob", "192.0.2.7", 5070);
    call.routeSet = {"<sip:p2.example.org;lr>", "<sip:p1.example.org;lr>"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        SipMessage out;
        t.core->newDialogRequest(out, call, c.method, 42);
        EXPECT_EQ(out.method, c.method);
        EXPECT_EQ(out.requestUri, call.remoteTarget.uri);
        std::vector<std::string> expected{"Via", "Max-Forwards", "Route", "Route", "From", "To", "Call-ID", "CSeq"};
        if (c.contact) expected.push_back("Contact");
        expected.push_back("User-Agent");
        EXPECT_EQ(headerNames(out), expected);
        EXPECT_EQ(out.headers("Route"), call.routeSet);
        EXPECT_EQ(*out.header("From"), call.localAddr.toString());
        EXPECT_EQ(tagParam(*out.to()), "xyz");
        EXPECT_EQ(out.callId(), call.callId);
        EXPECT_EQ(*out.header("CSeq"), "42 " + c.method);
        EXPECT_EQ(*out.header("User-Agent"), t.core->config.userAgent);
        if (c.contact) {
            EXPECT_NE(out.header("Contact")->find("alice"), std::string::npos);
        }
    }

    // Without a route set and with the line gone.
    call.routeSet.clear();
    t.core->lines.clear();
    SipMessage out;
    t.core->newDialogRequest(out, call, "INVITE", 43);
    EXPECT_FALSE(out.hasHeader("Route"));
    ASSERT_TRUE(out.header("Contact"));
    EXPECT_NE(out.header("Contact")->find("qvsip"), std::string::npos);
}

TEST(CallTags, SetReplacesAndReadsTheTagParameter) {
    NameAddr addr = *NameAddr::parse("<sip:a@example.com>;tag=one;x=1");
    EXPECT_EQ(tagParam(addr), "one");
    setTagParam(addr, "two");
    EXPECT_EQ(tagParam(addr), "two");
    EXPECT_EQ(addr.toString(), "<sip:a@example.com>;tag=two;x=1");
    NameAddr bare = *NameAddr::parse("<sip:b@example.com>");
    EXPECT_EQ(tagParam(bare), "");
    setTagParam(bare, "t");
    EXPECT_EQ(bare.toString(), "<sip:b@example.com>;tag=t");
}

// Requests reach the test's handler, which answers with respond().
TEST(CallRespond, StatusTagUserAgentAndAllowOnlyFor405) {
    UserAgent agent(calltest::loopbackConfig());
    ASSERT_TRUE(agent.start());
    auto core = agent.core();
    struct Row {
        int status;
        std::string toTag;
    };
    const Row rows[] = {{405, ""}, {486, ""}, {480, "given1234"}};
    core->loop.invoke([&] {
        // OPTIONS too: the layer would answer them itself.
        core->transactions->statelessAnswer = nullptr;
        core->transactions->requestHandler = [core, &rows](const SipMessage& request, const SipTarget&,
                                                           const std::string& key) {
            const int index = static_cast<int>(*toInt64(request.callId().substr(0, 1)));
            core->respond(key, request, rows[index].status, rows[index].toTag);
        };
    });

    UdpSocket peer;
    ASSERT_TRUE(peer.open(false));
    ASSERT_TRUE(peer.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const SocketAddress ua = agent.localAddress(TransportKind::UDP);
    const uint16_t peerPort = peer.localAddress().port();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].status);
        const std::string text = "OPTIONS sip:ua@127.0.0.1 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
                                 ";branch=z9hG4bKresp" + std::to_string(i) + "\r\n"
                                 "From: <sip:peer@127.0.0.1>;tag=p1\r\n"
                                 "To: <sip:ua@127.0.0.1>\r\n"
                                 "Call-ID: " + std::to_string(i) + "call@test\r\n"
                                 "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        ASSERT_TRUE(peer.sendTo(text.data(), text.size(), ua));
        char buffer[4096];
        SocketAddress from;
        const int size = peer.recvFrom(buffer, sizeof buffer, from, 3000);
        ASSERT_GT(size, 0);
        auto response = SipMessage::parse(std::string_view(buffer, static_cast<size_t>(size)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, rows[i].status);
        EXPECT_EQ(response->reason, defaultReasonPhrase(rows[i].status));
        EXPECT_EQ(*response->header("User-Agent"), "Velmora Networks SIP SDK v5.0");
        const std::string tag = tagParam(*response->to());
        if (rows[i].toTag.empty()) {
            EXPECT_EQ(tag.size(), 10u);
        } else {
            EXPECT_EQ(tag, rows[i].toTag);
        }
        if (rows[i].status == 405) {
            // The parser splits the list into one value per method.
            std::string allow;
            for (const auto& method : response->headers("Allow")) allow += (allow.empty() ? "" : ", ") + method;
            EXPECT_EQ(allow,
                      "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, PRACK, UPDATE, REFER, SUBSCRIBE, MESSAGE");
        } else {
            EXPECT_FALSE(response->hasHeader("Allow"));
        }
    }
    agent.stop();
}

TEST(CallEnd, StopsMediaCancelsTimersReportsAndErases) {
    Core t;
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    auto ref = call.rtpRef;
    const uint16_t port = call.rtpSession->localPort();
    // Timers are armed on a loop that is not running, so none can fire first.
    std::vector<uint64_t> armed;
    for (uint64_t* timer : {&call.noAnswerTimer, &call.retransmitTimer, &call.ackWaitTimer, &call.reliable1xxTimer,
                            &call.prackTimer, &call.reofferRetryTimer, &call.sessionTimer}) {
        *timer = t.core->loop.schedule(std::chrono::milliseconds(60000), [] {});
        armed.push_back(*timer);
    }
    const int id = call.id;
    t.core->endCall(call, 200, "Remote hangup");

    EXPECT_EQ(t.core->findCall(id), nullptr);
    for (uint64_t timer : armed) EXPECT_FALSE(t.core->loop.cancel(timer)) << "timer " << timer << " still armed";
    ASSERT_EQ(t.listener->states.size(), 1u);
    EXPECT_EQ(t.listener->states[0].info.state, CallState::Terminated);
    EXPECT_EQ(t.listener->states[0].statusCode, 200);
    EXPECT_EQ(t.listener->states[0].reason, "Remote hangup");
    {
        std::lock_guard lock(ref->mutex);
        EXPECT_EQ(ref->session, nullptr);
    }
    // The port pair went back to the pool.
    UdpSocket socket;
    ASSERT_TRUE(socket.open(false));
    EXPECT_TRUE(socket.bind(*SocketAddress::parse("127.0.0.1", port)));
}

}  // namespace call_state_test
}  // namespace
}  // namespace qvsip
