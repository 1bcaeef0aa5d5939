#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "ua/messaging/Subscription.h"

namespace qvsip {
namespace {
namespace subscription_test {

using namespace std::chrono_literals;
using eventtest::EventAgent;
using eventtest::eventually;
using eventtest::PeerPhone;

TEST(SubscriptionState, ParsesTheHeader) {
    struct Case {
        const char* value;
        SubscriptionStateHeader expected;
    };
    const Case cases[] = {
        {"active;expires=60", {"active", "", 60, -1}},
        {" PENDING ", {"pending", "", -1, -1}},
        {"terminated;reason=Timeout;retry-after=0", {"terminated", "timeout", -1, 0}},
        {"terminated; reason = probation ; retry-after = 30", {"terminated", "probation", -1, 30}},
        {"active;expires=soon;novalue;x=1", {"active", "", -1, -1}},
        {"active;expires=10;expires=20", {"active", "", 20, -1}},
        // Numbers a peer cannot mean: negative ones are none, huge ones a day.
        {"active;expires=-5", {"active", "", -1, -1}},
        {"active;expires=99999999999999", {"active", "", kMaxEventSeconds, -1}},
        {"terminated;retry-after=4294967296", {"terminated", "", -1, kMaxEventSeconds}},
        {"", {"", "", -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseSubscriptionState(c.value), c.expected);
    }
}

TEST(SubscriptionState, RefreshDelays) {
    const std::pair<int64_t, int64_t> cases[] = {{3600, 3570000}, {120, 90000}, {61, 31000}, {60, 48000},
                                                 {1, 800},        {0, 0},        {-3, 0}};
    for (auto [seconds, ms] : cases) EXPECT_EQ(eventRefreshDelayMs(seconds), ms) << seconds;
    EXPECT_STREQ(subscriptionStateName(SubscriptionState::Pending), "Pending");
    EXPECT_STREQ(subscriptionStateName(SubscriptionState::Active), "Active");
    EXPECT_STREQ(subscriptionStateName(static_cast<SubscriptionState>(9)), "Terminated");
}

// A NOTIFY of the subscription the SUBSCRIBE opened, sent by `from`.
SipMessage notifyFor(const SipMessage& subscribe, const PeerPhone& from, uint32_t cseq, const std::string& state,
                     const std::string& body = {}, const std::string& type = {},
                     const std::string& notifierTag = "peer1") {
    const auto contact = subscribe.contacts();
    SipMessage m = SipMessage::makeRequest("NOTIFY", contact.front().uri);
    m.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    m.addHeader("Max-Forwards", "70");
    NameAddr fromAddr = *subscribe.to();
    fromAddr.params = {{"tag", notifierTag}};
    m.addHeader("From", fromAddr.toString());
    m.addHeader("To", subscribe.from()->toString());
    m.addHeader("Call-ID", subscribe.callId());
    m.addHeader("CSeq", std::to_string(cseq) + " NOTIFY");
    m.addHeader("Contact", "<sip:bob@" + from.hostPort() + ">");
    m.addHeader("Event", subscribe.header("Event").value_or(""));
    if (!state.empty()) m.addHeader("Subscription-State", state);
    if (!body.empty()) m.setBody(body, type);
    return m;
}

std::vector<SipMessage> ok(const SipMessage& request, const std::string& expires = "",
                           const std::string& contact = "") {
    SipMessage response = SipMessage::createResponse(request, 200, "", "peer1");
    if (!expires.empty()) response.addHeader("Expires", expires);
    if (!contact.empty()) response.addHeader("Contact", contact);
    return {response};
}

// Accepts every SUBSCRIBE for 600 s with the notifier's Contact. The script
// keeps a copy: the server may still run it after the notifier has gone.
std::function<std::vector<SipMessage>(const SipMessage&)> acceptingFor(const PeerPhone& notifier) {
    return [contact = "<sip:bob@" + notifier.hostPort() + ">"](const SipMessage& r) { return ok(r, "600", contact); };
}

int64_t refreshDelay(EventAgent& agent, int id) {
    return agent.onCore([&](UserAgent::Impl& core) {
        auto found = core.subscriptions.find(id);
        return found == core.subscriptions.end() ? int64_t{-1} : found->second->refreshDelayMs;
    });
}

constexpr const char* kPidf =
    "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@example.com\">"
    "<tuple id=\"a\"><status><basic>closed</basic></status><note>lunch</note></tuple></presence>";

TEST(Subscriptions, SubscribeNotifyAndRefreshTiming) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    agent.setScript(acceptingFor(notifier));

    const int id = agent.ua.subscribe(1, "bob", "Presence", 600);
    ASSERT_GE(id, 1);
    const auto subscribe = agent.serverRequest("SUBSCRIBE");
    ASSERT_TRUE(subscribe);
    EXPECT_EQ(subscribe->requestUri.user, "bob");
    EXPECT_EQ(subscribe->header("Event"), "presence");
    EXPECT_EQ(subscribe->header("Accept"), "application/pidf+xml");
    EXPECT_EQ(subscribe->header("Expires"), "600");
    std::string allow;
    for (const auto& value : subscribe->headers("Allow")) allow += (allow.empty() ? "" : ", ") + value;
    EXPECT_EQ(allow, UserAgent::Impl::kAllowedMethods);
    EXPECT_EQ(subscribe->callId().size(), 24u);
    EXPECT_EQ(eventtest::tagOf(subscribe->from()).size(), 10u);
    EXPECT_EQ(eventtest::tagOf(subscribe->to()), "");
    EXPECT_EQ(subscribe->cseq()->number, 1u);

    ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 570000; }));
    // A 2xx never makes it Active.
    EXPECT_EQ(agent.ua.subscriptionInfo(id)->state, SubscriptionState::Pending);
    EXPECT_EQ(agent.ua.subscriptionInfo(id)->expires, 600);
    EXPECT_EQ(agent.listener->stateCount(), 0u);

    // A first "pending" NOTIFY reports nothing; "active" once; a repeat nothing.
    notifier.send(notifyFor(*subscribe, notifier, 1, "pending"), agent.uaAddress);
    ASSERT_TRUE(notifier.response("NOTIFY", 1));
    EXPECT_EQ(notifier.responses("NOTIFY")[0].statusCode, 200);
    notifier.send(notifyFor(*subscribe, notifier, 2, "active;expires=60", kPidf, "application/pidf+xml"),
                  agent.uaAddress);
    ASSERT_TRUE(notifier.response("NOTIFY", 2));
    notifier.send(notifyFor(*subscribe, notifier, 3, "active", "<presence", "application/pidf+xml"), agent.uaAddress);
    ASSERT_TRUE(notifier.response("NOTIFY", 3));
    // The reports follow the 200.
    ASSERT_TRUE(eventually([&] {
        return agent.listener->read([](eventtest::EventListener& l) { return l.notifies.size() == 2; });
    }));

    EXPECT_EQ(refreshDelay(agent, id), 48000);
    agent.listener->read([&](eventtest::EventListener& l) {
        ASSERT_EQ(l.states.size(), 1u);
        EXPECT_EQ(l.states[0].state, SubscriptionState::Active);
        EXPECT_EQ(l.states[0].expires, 60);
        EXPECT_EQ(l.states[0].event, "presence");
        EXPECT_EQ(l.states[0].target, "sip:bob@" + agent.server.hostPort());
        // The unreadable document still reaches onNotify, but not onPresence.
        ASSERT_EQ(l.notifies.size(), 2u);
        EXPECT_EQ(l.notifies[1].body, "<presence");
        ASSERT_EQ(l.presences.size(), 1u);
        EXPECT_FALSE(l.presences[0].second.open);
        EXPECT_EQ(l.presences[0].second.note, "lunch");
    });

    // The refresh goes in the dialog, to the notifier's Contact.
    agent.onCore([&](UserAgent::Impl& core) {
        auto& s = *core.subscriptions.at(id);
        core.sendSubscribe(s, s.expires);
        return 0;
    });
    const auto refresh = notifier.request("SUBSCRIBE");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(eventtest::tagOf(refresh->to()), "peer1");
    EXPECT_EQ(refresh->callId(), subscribe->callId());
    EXPECT_EQ(refresh->cseq()->number, 2u);
    EXPECT_EQ(refresh->header("Expires"), "600");
}

TEST(Subscriptions, EventNamesAcceptAndExpires) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) { return ok(r); });

    const int a = agent.ua.subscribe(1, "bob", "", 300);
    const int b = agent.ua.subscribe(1, "sip:carol@" + agent.server.hostPort(), "conference", -5);
    const int c = agent.ua.subscribe(1, "dave", "Message-Summary", 3600);
    ASSERT_TRUE(agent.serverRequest("SUBSCRIBE", 3));
    auto byUser = [&](const std::string& user) {
        for (auto& r : agent.serverRequests("SUBSCRIBE"))
            if (r.requestUri.user == user) return r;
        return SipMessage();
    };
    EXPECT_EQ(byUser("bob").header("Event"), "presence");
    EXPECT_EQ(byUser("carol").header("Event"), "conference");
    EXPECT_FALSE(byUser("carol").hasHeader("Accept"));
    EXPECT_EQ(byUser("carol").header("Expires"), "0");
    EXPECT_EQ(byUser("dave").header("Accept"), "application/simple-message-summary");
    // A 2xx without Expires grants what was asked: nothing for carol.
    // The three answers come back in any order.
    ASSERT_TRUE(eventually([&] { return refreshDelay(agent, a) == 270000 && refreshDelay(agent, c) == 3570000; }));
    EXPECT_EQ(refreshDelay(agent, b), 0);

    // Unknown line, or a bare user on a line without domain.
    EXPECT_EQ(agent.ua.subscribe(9, "bob", "presence", 60), -1);
}

TEST(Subscriptions, FailuresEndTheSubscription) {
    struct Case {
        const char* name;
        int status;
        const char* reason;
    };
    const Case cases[] = {{"489", 489, "bad-event"}, {"403", 403, "rejected"}, {"423 without Min-Expires", 423, "rejected"}};
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) {
        const int status = std::stoi(r.requestUri.user.substr(1));
        return std::vector<SipMessage>{SipMessage::createResponse(r, status, "", "peer1")};
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = agent.listener->stateCount();
        const int id = agent.ua.subscribe(1, "u" + std::to_string(c.status), "presence", 600);
        ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == before + 1; }));
        const auto last = agent.listener->lastState();
        EXPECT_EQ(last->id, id);
        EXPECT_EQ(last->state, SubscriptionState::Terminated);
        EXPECT_EQ(last->reason, c.reason);
        EXPECT_EQ(last->statusCode, c.status);
        EXPECT_FALSE(agent.ua.subscriptionInfo(id));
    }
}

TEST(Subscriptions, NoTargetEndsWithNoResource) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    const int id = agent.ua.subscribe(1, "sip:bob@nowhere.invalid", "presence", 600);
    ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == 1; }));
    const auto last = agent.listener->lastState();
    EXPECT_EQ(last->id, id);
    EXPECT_EQ(last->reason, "noresource");
    EXPECT_EQ(last->statusCode, 503);
}

TEST(Subscriptions, MinExpiresIsAskedFromThenOn) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    agent.setScript([](const SipMessage& r) {
        if (r.header("Expires") == "7200") return ok(r);
        return std::vector<SipMessage>{
            test::answer(r, 423, {{"Min-Expires", "7200"}})};
    });
    const int id = agent.ua.subscribe(1, "bob", "presence", 600);
    const auto second = agent.serverRequest("SUBSCRIBE", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header("Expires"), "7200");
    EXPECT_EQ(second->cseq()->number, 2u);
    ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 7170000; }));
    EXPECT_EQ(agent.ua.subscriptionInfo(id)->expires, 7200);
}

TEST(Subscriptions, TerminatingNotifies) {
    struct Case {
        const char* state;
        bool restarts;
        int64_t delayMs;  // of a delayed restart
        const char* reason;  // of an end
    };
    const Case cases[] = {
        {"terminated;reason=probation", false, 0, "probation"},
        {"terminated;reason=probation;retry-after=30", true, 30000, ""},
        {"terminated;reason=timeout;retry-after=0", true, 0, ""},
        {"terminated;reason=deactivated", true, 0, ""},
        {"terminated", false, 0, "terminated"},
        {"terminated;reason=rejected", false, 0, "rejected"},
    };
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    agent.setScript(acceptingFor(notifier));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const size_t sent = agent.serverRequests("SUBSCRIBE").size();
        const size_t reports = agent.listener->stateCount();
        const int id = agent.ua.subscribe(1, "bob", "presence", 600);
        const auto subscribe = agent.serverRequest("SUBSCRIBE", sent + 1);
        ASSERT_TRUE(subscribe);
        ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 570000; }));
        const size_t answered = notifier.responses("NOTIFY").size();
        notifier.send(notifyFor(*subscribe, notifier, 1, c.state), agent.uaAddress);
        ASSERT_TRUE(notifier.response("NOTIFY", answered + 1));
        if (c.restarts && c.delayMs == 0) {
            const auto again = agent.serverRequest("SUBSCRIBE", sent + 2);
            ASSERT_TRUE(again);
            EXPECT_NE(again->callId(), subscribe->callId());
            EXPECT_EQ(eventtest::tagOf(again->to()), "");
            EXPECT_EQ(agent.listener->stateCount(), reports);
        } else if (c.restarts) {
            EXPECT_EQ(refreshDelay(agent, id), c.delayMs);
            EXPECT_EQ(agent.listener->stateCount(), reports);
        } else {
            ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == reports + 1; }));
            EXPECT_EQ(agent.listener->lastState()->reason, c.reason);
            EXPECT_EQ(agent.listener->lastState()->state, SubscriptionState::Terminated);
            EXPECT_FALSE(agent.ua.subscriptionInfo(id));
        }
        agent.ua.unsubscribe(id);
    }
}

TEST(Subscriptions, ThreeRetriesThenTheFourth481Ends) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    notifier.setAnswer([](const SipMessage&) { return 481; });
    agent.setScript(acceptingFor(notifier));
    const int id = agent.ua.subscribe(1, "bob", "presence", 600);
    for (size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(agent.serverRequest("SUBSCRIBE", round));
        ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 570000 || !agent.ua.subscriptionInfo(id); }));
        agent.onCore([&](UserAgent::Impl& core) {
            auto& s = *core.subscriptions.at(id);
            core.sendSubscribe(s, s.expires);
            return 0;
        });
        ASSERT_TRUE(notifier.request("SUBSCRIBE", round));
        if (round < 4) {
            // Restarted with a fresh dialog toward the resolved server.
            ASSERT_TRUE(agent.serverRequest("SUBSCRIBE", round + 1));
        }
    }
    ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == 1; }));
    EXPECT_EQ(agent.listener->lastState()->reason, "rejected");
    EXPECT_EQ(agent.listener->lastState()->statusCode, 481);
}

TEST(Subscriptions, UnsubscribeBeforeAndAfterTheDialog) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    // The first SUBSCRIBE goes unanswered: unsubscribe ends it at once.
    const int waiting = agent.ua.subscribe(1, "bob", "presence", 600);
    EXPECT_TRUE(agent.ua.unsubscribe(waiting));
    ASSERT_EQ(agent.listener->stateCount(), 1u);
    EXPECT_EQ(agent.listener->lastState()->reason, "unsubscribed");
    EXPECT_EQ(agent.listener->lastState()->state, SubscriptionState::Terminated);
    EXPECT_FALSE(agent.ua.unsubscribe(waiting));

    agent.setScript(acceptingFor(notifier));
    const int id = agent.ua.subscribe(1, "bob", "presence", 600);
    ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 570000; }));
    const auto subscribe = agent.serverRequests("SUBSCRIBE").back();
    EXPECT_TRUE(agent.ua.unsubscribe(id));
    const auto ending = notifier.request("SUBSCRIBE");
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->header("Expires"), "0");
    EXPECT_EQ(eventtest::tagOf(ending->to()), "peer1");
    EXPECT_EQ(refreshDelay(agent, id), 0);
    EXPECT_TRUE(agent.ua.unsubscribe(id));
    EXPECT_EQ(agent.listener->stateCount(), 1u);

    // The final NOTIFY ends it as unsubscribed, whatever its reason.
    notifier.send(notifyFor(subscribe, notifier, 1, "terminated;reason=timeout"), agent.uaAddress);
    ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == 2; }));
    EXPECT_EQ(agent.listener->lastState()->reason, "unsubscribed");
    EXPECT_FALSE(agent.ua.subscriptionInfo(id));
    EXPECT_EQ(notifier.requests("SUBSCRIBE").size(), 1u);
}

TEST(Subscriptions, NotifyBeforeThe2xxAndFromAnotherNotifier) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    const int id = agent.ua.subscribe(1, "bob", "presence", 600);
    const auto subscribe = agent.serverRequest("SUBSCRIBE");
    ASSERT_TRUE(subscribe);
    SipMessage first = notifyFor(*subscribe, notifier, 1, "active;expires=600");
    first.addHeader("Record-Route", "<sip:127.0.0.1:" + std::to_string(notifier.port()) + ";lr>");
    notifier.send(first, agent.uaAddress);
    ASSERT_TRUE(notifier.response("NOTIFY", 1));
    // The report follows the 200.
    ASSERT_TRUE(eventually([&] { return agent.listener->stateCount() == 1; }));
    EXPECT_EQ(agent.listener->lastState()->state, SubscriptionState::Active);

    // Another From tag in the same dialog is refused and changes nothing.
    notifier.send(notifyFor(*subscribe, notifier, 2, "terminated", "", "", "other"), agent.uaAddress);
    ASSERT_TRUE(notifier.response("NOTIFY", 2));
    EXPECT_EQ(notifier.responses("NOTIFY")[1].statusCode, 481);
    EXPECT_TRUE(agent.ua.subscriptionInfo(id));

    // The late 2xx keeps the route set the NOTIFY gave.
    agent.onCore([&](UserAgent::Impl& core) {
        SipMessage response = SipMessage::createResponse(*subscribe, 200, "", "late");
        response.addHeader("Expires", "300");
        core.onSubscribeResponse(id, &response, *subscribe, core.subscriptions.at(id)->dialogTarget);
        const auto& s = *core.subscriptions.at(id);
        EXPECT_EQ(s.remoteTag, "peer1");
        EXPECT_EQ(s.routeSet.size(), 1u);
        EXPECT_EQ(s.refreshDelayMs, 270000);
        return 0;
    });
}

TEST(Subscriptions, UnsolicitedMessageSummary) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone stranger;
    const std::string body =
        "Messages-Waiting: yes\r\nMessage-Account: sip:premium@example.com\r\nVoice-Message: 2/8 (0/2)\r\n";
    auto unsolicited = [&](const std::string& event) {
        SipMessage m = SipMessage::makeRequest("NOTIFY", *SipUri::parse("sip:alice@" + agent.uaAddress.toString()));
        m.addHeader("Via", "SIP/2.0/UDP " + stranger.hostPort() + ";branch=z9hG4bK" + randomToken(12));
        m.addHeader("From", "<sip:mwi@" + stranger.hostPort() + ">;tag=x1");
        m.addHeader("To", "<sip:alice@" + agent.server.hostPort() + ">");
        m.addHeader("Call-ID", randomToken(12));
        m.addHeader("CSeq", "1 NOTIFY");
        m.addHeader("Event", event);
        m.setBody(body, "application/simple-message-summary");
        return m;
    };
    stranger.send(unsolicited("Message-Summary;id=3"), agent.uaAddress);
    ASSERT_TRUE(stranger.response("NOTIFY", 1));
    EXPECT_EQ(stranger.responses("NOTIFY")[0].statusCode, 200);
    stranger.send(unsolicited("presence"), agent.uaAddress);
    ASSERT_TRUE(stranger.response("NOTIFY", 2));
    // Neither a subscription nor a transfer of ours: no dialog matches.
    EXPECT_EQ(stranger.responses("NOTIFY")[1].statusCode, 481);

    agent.listener->read([&](eventtest::EventListener& l) {
        ASSERT_EQ(l.unsolicited.size(), 1u);
        EXPECT_EQ(l.unsolicited[0].lineId, 1);
        EXPECT_EQ(l.unsolicited[0].event, "message-summary");
        EXPECT_EQ(l.unsolicited[0].contentType, "application/simple-message-summary");
    });

    // Who may name the account: the line's server from any port, over UDP or
    // on a TCP connection of its own; nobody else.
    struct SourceCase {
        const char* name;
        TransportKind transport;
        const char* address;  // empty: the registrar's own
        uint16_t port;        // 0: the registrar's own
        uint64_t connection;
        bool accountKept;
    };
    const SourceCase cases[] = {
        {"the registrar as resolved", TransportKind::UDP, "", 0, 0, true},
        {"the registrar's other port", TransportKind::UDP, "", 5099, 0, true},
        {"a new TCP connection of the registrar", TransportKind::TCP, "", 47123, 7, true},
        {"a stranger", TransportKind::UDP, "192.0.2.7", 0, 0, false},
        {"a stranger on TCP", TransportKind::TCP, "192.0.2.7", 47123, 8, false},
    };
    size_t reported = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent.onCore([&](UserAgent::Impl& core) {
            SipTarget source = core.findLine(1)->registeredTarget;
            source.transport = c.transport;
            source.connectionId = c.connection;
            const uint16_t port = c.port != 0 ? c.port : source.address.port();
            if (*c.address) source.address = *SocketAddress::parse(c.address, port);
            else source.address = *SocketAddress::parse(source.address.ipString(), port);
            return core.onUnsolicitedNotify(unsolicited("message-summary"), source, "no-such-key");
        });
        ++reported;
        agent.listener->read([&](eventtest::EventListener& l) {
            ASSERT_EQ(l.unsolicited.size(), reported);
            // A stranger's counts pass, its account does not.
            EXPECT_EQ(l.unsolicited.back().body,
                      c.accountKept ? body : "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n");
        });
    }
}

TEST(Subscriptions, ShutdownEndsEstablishedOnesWithoutReports) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone notifier;
    agent.setScript(acceptingFor(notifier));
    const int id = agent.ua.subscribe(1, "bob", "presence", 600);
    ASSERT_TRUE(eventually([&] { return refreshDelay(agent, id) == 570000; }));
    agent.ua.stop();
    const auto ending = notifier.request("SUBSCRIBE");
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->header("Expires"), "0");
    EXPECT_EQ(agent.listener->stateCount(), 0u);
    EXPECT_TRUE(agent.ua.core()->subscriptions.empty());
}

}  // namespace subscription_test
}  // namespace
}  // namespace qvsip
