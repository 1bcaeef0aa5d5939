#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>

#include "EventTestSupport.h"
#include "OutgoingTestSupport.h"
#include "sip/Digest.h"
#include "ua/presence/Watcher.h"

namespace qvsip {
namespace {
namespace watcher_test {

using namespace std::chrono_literals;
using eventtest::EventAgent;
using eventtest::eventually;
using eventtest::PeerPhone;

// A SUBSCRIBE from `from` for alice's presence; a refresh when toTag is set.
template <typename Phone>
SipMessage subscribeFrom(const Phone& from, const SocketAddress& ua, const std::string& callId,
                         const std::string& expires, const std::string& toTag = {}, uint32_t cseq = 1) {
    SipMessage m = SipMessage::makeRequest("SUBSCRIBE", *SipUri::parse("sip:alice@" + ua.toString()));
    m.addHeader("Via", "SIP/2.0/UDP " + from.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    m.addHeader("Max-Forwards", "70");
    m.addHeader("From", "<sip:bob@" + from.hostPort() + ">;tag=w1");
    m.addHeader("To", "<sip:alice@" + ua.toString() + ">" + (toTag.empty() ? "" : ";tag=" + toTag));
    m.addHeader("Call-ID", callId);
    m.addHeader("CSeq", std::to_string(cseq) + " SUBSCRIBE");
    m.addHeader("Contact", "<sip:bob@" + from.hostPort() + ">");
    m.addHeader("Event", "presence");
    if (!expires.empty()) m.addHeader("Expires", expires);
    return m;
}

// Each watcher's last NOTIFY went longer ago than the interval between
// notifications of changes, so that the next change goes at once.
void pastTheNotifyInterval(EventAgent& agent) {
    agent.onCore([](UserAgent::Impl& core) {
        for (auto& [id, watcher] : core.watchers) watcher->lastNotifyAt -= kWatcherNotifyIntervalMs * 1'000'000;
        return 0;
    });
}

int remainingSeconds(const SipMessage& notify) {
    const std::string state = notify.header("Subscription-State").value_or("");
    const auto at = state.find("expires=");
    return at == std::string::npos ? -1 : std::stoi(state.substr(at + 8));
}

TEST(Watchers, FirstSubscribeAnswersTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* expires;  // of a 200
    };
    const Case cases[] = {
        {"message-summary", {{"Event", "message-summary"}}, 489, nullptr},
        {"PIDF in capitals with q", {{"Accept", "application/PIDF+XML;q=0.8"}}, 200, "3600"},
        {"xpidf only", {{"Accept", "application/xpidf+xml"}}, 406, nullptr},
        {"any type", {{"Accept", "*/*"}}, 200, "3600"},
        {"any application type", {{"Accept", "application/*"}}, 200, "3600"},
        {"application types with a quality", {{"Accept", "text/plain, application/*;q=0.5"}}, 200, "3600"},
        {"PIDF refused by quality", {{"Accept", "*/*, application/pidf+xml;q=0"}}, 406, nullptr},
        {"PIDF named in another subtype", {{"Accept", "application/pidf+xml-diff"}}, 406, nullptr},
        {"text types only", {{"Accept", "text/*"}}, 406, nullptr},
        {"one of several Accept headers", {{"Accept", "text/plain"}, {"Accept", "application/pidf+xml"}}, 200, "3600"},
        {"too short", {{"Expires", "30"}}, 423, nullptr},
        {"too long", {{"Expires", "7200"}}, 200, "3600"},
        {"negative", {{"Expires", "-5"}}, 200, "3600"},
    };
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SipMessage m = subscribeFrom(bob, agent.uaAddress, randomToken(12), "");
        for (const auto& [name, value] : c.headers) {
            if (name == "Event") m.removeHeaders("Event");
            m.addHeader(name, value);
        }
        bob.send(m, agent.uaAddress);
        const auto response = bob.response("SUBSCRIBE", ++n);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(eventtest::tagOf(response->to()).size(), 10u);
        if (c.status == 489) {
            EXPECT_EQ(response->header("Allow-Events"), "presence");
            EXPECT_FALSE(response->hasHeader("User-Agent"));
        }
        if (c.status == 423) {
            EXPECT_EQ(response->header("Min-Expires"), "60");
        }
        if (c.expires) {
            EXPECT_EQ(response->header("Expires"), c.expires);
            EXPECT_TRUE(response->hasHeader("Contact"));
        }
    }
    EXPECT_EQ(agent.ua.presenceWatchers(1).size(), 7u);
}

TEST(Watchers, NotPresenceServerGives489WithoutAllowEvents) {
    EventAgent agent(nullptr, [](UserAgentConfig& c) { c.presenceServer = false; });
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600"), agent.uaAddress);
    const auto response = bob.response("SUBSCRIBE");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 489);
    EXPECT_FALSE(response->hasHeader("Allow-Events"));
}

TEST(Watchers, NotifiesRefreshesAndEnds) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "3600"), agent.uaAddress);
    const auto ok = bob.response("SUBSCRIBE");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->statusCode, 200);
    const std::string ourTag = eventtest::tagOf(ok->to());
    const auto first = bob.request("NOTIFY");
    ASSERT_TRUE(first);
    EXPECT_EQ(remainingSeconds(*first), 3599);
    EXPECT_EQ(first->header("Event"), "presence");
    EXPECT_EQ(first->contentType(), "application/pidf+xml");
    EXPECT_NE(first->body.find("<basic>open</basic>"), std::string::npos);
    EXPECT_EQ(first->body.find("person"), std::string::npos);
    EXPECT_EQ(eventtest::tagOf(first->from()), ourTag);
    EXPECT_EQ(eventtest::tagOf(first->to()), "w1");
    const uint32_t firstCseq = first->cseq()->number;
    EXPECT_GE(firstCseq, 2u);
    EXPECT_LE(firstCseq, 10001u);
    EXPECT_EQ(agent.ua.presenceWatchers(1), std::vector<std::string>{"sip:bob@" + bob.hostPort()});

    // A change of presence reaches the watcher with the next CSeq.
    PresenceStatus away;
    away.open = false;
    away.note = "Back soon";
    away.activity = "away";
    pastTheNotifyInterval(agent);
    ASSERT_TRUE(agent.ua.setPresence(1, away));
    const auto second = bob.request("NOTIFY", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cseq()->number, firstCseq + 1);
    EXPECT_NE(second->body.find("<basic>closed</basic>"), std::string::npos);
    EXPECT_NE(second->body.find("Back soon"), std::string::npos);
    // Publication is off for this line.
    EXPECT_TRUE(agent.serverRequests("PUBLISH").empty());

    // Wrong Call-ID or wrong tag: 481.
    bob.send(subscribeFrom(bob, agent.uaAddress, "c2", "600", ourTag, 2), agent.uaAddress);
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600", "wrongtag", 2), agent.uaAddress);
    ASSERT_TRUE(bob.response("SUBSCRIBE", 3));
    EXPECT_EQ(bob.responses("SUBSCRIBE")[1].statusCode, 481);
    EXPECT_EQ(bob.responses("SUBSCRIBE")[2].statusCode, 481);

    // A refresh with Expires 0 ends it with "timeout".
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "0", ourTag, 3), agent.uaAddress);
    const auto last = bob.request("NOTIFY", 3);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Subscription-State"), "terminated;reason=timeout");
    EXPECT_TRUE(eventually([&] { return agent.ua.presenceWatchers(1).empty(); }));
}

// Quick changes of presence (RFC 3856 section 6.4, RFC 3261 section
// 12.2.2): one NOTIFY of the dialog under way at a time, changes at most one
// every five seconds, each with the newest document; the NOTIFY a refresh
// asks for and the terminating one are not held back by the rate.
TEST(Watchers, QuickChangesGiveOneNotifyAtATimeWithinTheRate) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    // Outlives bob: his receive thread reads it until he is gone.
    std::atomic<bool> holdNotifies{true};
    PeerPhone bob;
    bob.setAnswer([&](const SipMessage& r) { return r.method == "NOTIFY" && holdNotifies ? 0 : 200; });
    const auto answerHeld = [&](const SipMessage& notify) {
        bob.send(SipMessage::createResponse(notify, 200, "", "w1"), agent.uaAddress);
    };
    const auto inFlight = [&] {
        return agent.onCore([](UserAgent::Impl& core) { return core.watchers.begin()->second->notifyInFlight; });
    };
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "3600"), agent.uaAddress);
    const auto ok = bob.response("SUBSCRIBE");
    ASSERT_TRUE(ok);
    const std::string ourTag = eventtest::tagOf(ok->to());
    // When the agent sent its last NOTIFY: the arrivals here come later, each
    // by as long as this thread takes to see it.
    const auto lastSentNs = [&] {
        return agent.onCore([](UserAgent::Impl& core) { return core.watchers.begin()->second->lastNotifyAt; });
    };
    const auto first = bob.request("NOTIFY");
    ASSERT_TRUE(first);
    const int64_t firstSentNs = lastSentNs();

    for (int n = 1; n <= 10; ++n) {
        PresenceStatus status;
        status.note = "change " + std::to_string(n);
        ASSERT_TRUE(agent.ua.setPresence(1, status));
    }
    // The first one unanswered, nothing follows it.
    EXPECT_FALSE(bob.request("NOTIFY", 2, 300ms));
    answerHeld(*first);
    ASSERT_TRUE(eventually([&] { return !inFlight(); }));
    holdNotifies = false;
    const auto second = bob.request("NOTIFY", 2);
    ASSERT_TRUE(second);
    EXPECT_GE(lastSentNs() - firstSentNs, kWatcherNotifyIntervalMs * 1'000'000);
    EXPECT_EQ(second->cseq()->number, first->cseq()->number + 1);
    EXPECT_NE(second->body.find("change 10"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !inFlight(); }));
    EXPECT_FALSE(bob.request("NOTIFY", 3, 300ms));

    // A refresh is answered with a NOTIFY at once; while that one is under
    // way the un-SUBSCRIBE's terminating NOTIFY still goes at once.
    holdNotifies = true;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600", ourTag, 2), agent.uaAddress);
    const auto refreshed = bob.request("NOTIFY", 3);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(remainingSeconds(*refreshed), 599);
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "0", ourTag, 3), agent.uaAddress);
    const auto last = bob.request("NOTIFY", 4);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Subscription-State"), "terminated;reason=timeout");
    EXPECT_EQ(last->cseq()->number, refreshed->cseq()->number + 1);
    EXPECT_TRUE(agent.ua.presenceWatchers(1).empty());
    answerHeld(*refreshed);
    answerHeld(*last);
}

// A change while the last NOTIFY of the dialog is unanswered, the rate
// allowing it (RFC 3261 section 12.2.2): the next NOTIFY waits for that answer,
// else its higher CSeq may overtake a lost first copy of the earlier one,
// which the watcher must then refuse.
TEST(Watchers, AChangeWaitsForTheAnswerToTheNotifyUnderWay) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    bob.setAnswer([](const SipMessage& r) { return r.method == "NOTIFY" ? 0 : 200; });
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "3600"), agent.uaAddress);
    ASSERT_TRUE(bob.response("SUBSCRIBE"));
    const auto first = bob.request("NOTIFY");
    ASSERT_TRUE(first);
    pastTheNotifyInterval(agent);
    PresenceStatus away;
    away.open = false;
    away.note = "away now";
    ASSERT_TRUE(agent.ua.setPresence(1, away));
    EXPECT_FALSE(bob.request("NOTIFY", 2, 300ms));
    bob.send(SipMessage::createResponse(*first, 200, "", "w1"), agent.uaAddress);
    const auto second = bob.request("NOTIFY", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cseq()->number, first->cseq()->number + 1);
    EXPECT_NE(second->body.find("away now"), std::string::npos);
    bob.send(SipMessage::createResponse(*second, 200, "", "w1"), agent.uaAddress);
}

// A SUBSCRIBE from bob (Call-ID c1) accepted and notified; our tag of its
// dialog, empty when either did not come.
std::string watchingSince(EventAgent& agent, PeerPhone& bob) {
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "3600"), agent.uaAddress);
    const auto ok = bob.response("SUBSCRIBE");
    if (!ok || ok->statusCode != 200 || !bob.request("NOTIFY")) return {};
    return eventtest::tagOf(ok->to());
}

// A refreshing SUBSCRIBE is a target refresh request (RFC 6665): the NOTIFY
// that answers it and every later one go to its Contact.
TEST(Watchers, ARefreshingSubscribeMovesTheNotifiesToItsContact) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    PeerPhone moved;
    const std::string ourTag = watchingSince(agent, bob);
    ASSERT_FALSE(ourTag.empty());

    SipMessage refresh = subscribeFrom(bob, agent.uaAddress, "c1", "3600", ourTag, 2);
    refresh.removeHeaders("Contact");
    refresh.addHeader("Contact", "<sip:bob@" + moved.hostPort() + ">");
    bob.send(refresh, agent.uaAddress);
    const auto answered = bob.response("SUBSCRIBE", 2);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->statusCode, 200);
    const auto notify = moved.request("NOTIFY");
    ASSERT_TRUE(notify) << "the refresh's NOTIFY did not go to its Contact";
    EXPECT_EQ(notify->requestUri.toString(), "sip:bob@" + moved.hostPort());

    PresenceStatus away;
    away.open = false;
    pastTheNotifyInterval(agent);
    ASSERT_TRUE(agent.ua.setPresence(1, away));
    ASSERT_TRUE(moved.request("NOTIFY", 2));
    EXPECT_EQ(bob.requests("NOTIFY").size(), 1u);
}

// RFC 3261 section 12.2.2: a refreshing SUBSCRIBE whose CSeq is below the
// last one of its dialog is out of order, gets 500 and changes neither the
// expiry, the target nor the subscription; one with the same CSeq and a new
// branch is a new request, taken as the next one is.
TEST(Watchers, ARefreshBelowTheRemoteCSeqGets500AndChangesNothingTable) {
    struct Case {
        const char* name;
        uint32_t cseq;
        const char* expires;
        int status;
    };
    const Case cases[] = {
        {"an older CSeq", 3, "600", 500},
        {"the same CSeq, a new branch", 5, "600", 200},
        {"an older CSeq that would end it", 4, "0", 500},
        {"the next CSeq", 6, "600", 200},
    };
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    PeerPhone moved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string callId = randomToken(12);
        const size_t answered = bob.responses("SUBSCRIBE").size();
        const size_t notified = bob.requests("NOTIFY").size();
        bob.send(subscribeFrom(bob, agent.uaAddress, callId, "3600", {}, 5), agent.uaAddress);
        const auto ok = bob.response("SUBSCRIBE", answered + 1);
        ASSERT_TRUE(ok);
        ASSERT_EQ(ok->statusCode, 200);
        ASSERT_TRUE(bob.request("NOTIFY", notified + 1));
        const std::string ourTag = eventtest::tagOf(ok->to());
        auto watcherOf = [&](UserAgent::Impl& core) -> UserAgent::Impl::Watcher* {
            for (auto& [id, watcher] : core.watchers) {
                if (watcher->callId == callId) return watcher.get();
            }
            return nullptr;
        };
        const int64_t expiresAt = agent.onCore([&](UserAgent::Impl& core) {
            const auto* watcher = watcherOf(core);
            return watcher ? watcher->expiresAt : int64_t{0};
        });
        ASSERT_NE(expiresAt, 0);

        SipMessage refresh = subscribeFrom(bob, agent.uaAddress, callId, c.expires, ourTag, c.cseq);
        refresh.removeHeaders("Contact");
        refresh.addHeader("Contact", "<sip:bob@" + moved.hostPort() + ">");
        const size_t movedNotified = moved.requests("NOTIFY").size();
        bob.send(refresh, agent.uaAddress);
        const auto response = bob.response("SUBSCRIBE", answered + 2);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, c.status);
        const bool taken = c.status == 200;
        if (taken) {
            EXPECT_TRUE(moved.request("NOTIFY", movedNotified + 1))
                << "the refresh's NOTIFY did not go to its Contact";
        }
        agent.onCore([&](UserAgent::Impl& core) {
            const auto* watcher = watcherOf(core);
            EXPECT_TRUE(watcher) << "the watcher is gone";
            if (!watcher) return 0;
            EXPECT_EQ(watcher->remoteTarget.toString(), "sip:bob@" + (taken ? moved : bob).hostPort());
            if (taken) {
                EXPECT_LT(watcher->expiresAt, expiresAt);
            } else {
                EXPECT_EQ(watcher->expiresAt, expiresAt);
            }
            return 0;
        });
        if (!taken) EXPECT_EQ(bob.requests("NOTIFY").size(), notified + 1) << "the refused refresh notified";
    }
    EXPECT_EQ(moved.requests("NOTIFY").size(), 2u);
}

// The dialog is the Call-ID with both tags (RFC 3261 section 12.2.2): a
// SUBSCRIBE naming our tag under another From tag is in no dialog of ours,
// gets 481 and neither moves nor renews the watcher.
TEST(Watchers, ASubscribeWithAnotherFromTagGets481AndMovesNothing) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    PeerPhone other;
    const std::string ourTag = watchingSince(agent, bob);
    ASSERT_FALSE(ourTag.empty());

    SipMessage stranger = subscribeFrom(other, agent.uaAddress, "c1", "3600", ourTag, 2);
    stranger.removeHeaders("From");
    stranger.addHeader("From", "<sip:bob@" + other.hostPort() + ">;tag=w2");
    other.send(stranger, agent.uaAddress);
    const auto refused = other.response("SUBSCRIBE");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode, 481);

    PresenceStatus away;
    away.open = false;
    pastTheNotifyInterval(agent);
    ASSERT_TRUE(agent.ua.setPresence(1, away));
    ASSERT_TRUE(bob.request("NOTIFY", 2)) << "the watcher's NOTIFYs no longer reach it";
    EXPECT_TRUE(other.requests("NOTIFY").empty());
}

TEST(Watchers, FetchGetsOneTerminatingNotify) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "0"), agent.uaAddress);
    const auto ok = bob.response("SUBSCRIBE");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->header("Expires"), "0");
    const auto notify = bob.request("NOTIFY");
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->header("Subscription-State"), "terminated;reason=timeout");
    EXPECT_FALSE(notify->body.empty());
    EXPECT_TRUE(agent.ua.presenceWatchers(1).empty());
}

TEST(Watchers, NotifyAnswersDecideWhetherTheWatcherStays) {
    struct Case {
        int status;
        bool stays;
    };
    const Case cases[] = {{200, true}, {404, true}, {415, true}, {481, false}, {408, false}, {489, false}, {500, false},
                          {603, false}};
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        PeerPhone bob;
        bob.setAnswer([&](const SipMessage& r) { return r.method == "NOTIFY" ? c.status : 200; });
        bob.send(subscribeFrom(bob, agent.uaAddress, randomToken(10), "600"), agent.uaAddress);
        ASSERT_TRUE(bob.request("NOTIFY"));
        ASSERT_TRUE(eventually([&] { return (agent.ua.presenceWatchers(1).size() == 1) == c.stays; }));
        if (c.stays) {
            // Later changes still notify it.
            pastTheNotifyInterval(agent);
            ASSERT_TRUE(agent.ua.setPresence(1, PresenceStatus{}));
            ASSERT_TRUE(bob.request("NOTIFY", 2));
        }
        agent.onCore([](UserAgent::Impl& core) {
            core.watchers.clear();
            return 0;
        });
    }
}

// A NOTIFY to a watcher challenged by its proxy or by the watcher goes
// again in the watcher's dialog with the line's credentials and the next
// CSeq, each realm once (again only for a stale nonce); a refused answer
// ends the exchange without a loop, and the watcher stays (a challenge
// fails the transaction only, RFC 5057). A later NOTIFY carries the answer
// kept, its nonce counted on. A fetch's NOTIFY, which ends the
// subscription, goes again too.
TEST(Watchers, AChallengedNotifyGoesAgainWithTheLinesCredentials) {
    struct Challenge {
        int status;
        const char* nonce;
        bool stale;
    };
    struct Case {
        const char* name;
        std::vector<Challenge> answers;
        size_t copies;
        bool answered;
        const char* expires;
    };
    const Case cases[] = {
        {"401", {{401, "n1", false}}, 2, true, "600"},
        {"407", {{407, "p1", false}}, 2, true, "600"},
        {"the same nonce twice", {{401, "n1", false}, {401, "n1", false}}, 2, false, "600"},
        {"stale=true", {{401, "n1", false}, {401, "n2", true}}, 3, true, "600"},
        {"a fetch, 401", {{401, "n1", false}}, 2, true, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<SipMessage> fence;
        outtest::FarEnd bob([&](outtest::FarEnd& far, const SipMessage& request) {
            if (request.method == "REGISTER") far.send(test::accept(request));
            if (request.method != "NOTIFY") return;
            const size_t index = far.requests("NOTIFY").size() - 1;
            if (index >= c.answers.size()) {
                far.respond(request, 200, "w1");
            } else {
                const Challenge& a = c.answers[index];
                far.respond(request, a.status, "w1",
                            {{a.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                              std::string("Digest realm=\"") + (a.status == 407 ? "proxy.test" : "far.test") +
                                  "\", nonce=\"" + a.nonce + "\", qop=\"auth\"" + (a.stale ? ", stale=true" : "")}});
            }
            // A copy too many would go before the fence's answer.
            if (index + 1 == c.copies) fence.set_value(outtest::sendFence(far, request.contacts().front().uri));
        });
        // The account's outbound proxy brings the watcher's SUBSCRIBE, and
        // our NOTIFYs go back to it: its challenges are the account's own
        // servers'.
        EventAgent agent([&bob](LineConfig& line) { line.proxy = bob.hostPort(); });
        ASSERT_TRUE(agent.ready);
        bob.sendTo(subscribeFrom(bob, agent.uaAddress, randomToken(10), c.expires), agent.uaAddress);
        std::future<SipMessage> sent = fence.get_future();
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
        EXPECT_NE(bob.waitForResponseTo(sent.get()).statusCode, 0);

        const std::vector<SipMessage> copies = bob.requests("NOTIFY");
        ASSERT_EQ(copies.size(), c.copies);
        EXPECT_FALSE(copies[0].hasHeader("Authorization") || copies[0].hasHeader("Proxy-Authorization"));
        for (size_t i = 1; i < copies.size(); ++i) {
            SCOPED_TRACE("copy " + std::to_string(i + 1));
            EXPECT_EQ(copies[i].cseq()->number, copies[i - 1].cseq()->number + 1);
            EXPECT_EQ(copies[i].callId(), copies[i - 1].callId());
            EXPECT_EQ(outtest::headerOf(copies[i], "From"), outtest::headerOf(copies[i - 1], "From"));
            EXPECT_EQ(outtest::headerOf(copies[i], "To"), outtest::headerOf(copies[i - 1], "To"));
            EXPECT_EQ(copies[i].requestUri, copies[i - 1].requestUri);
            EXPECT_NE(outtest::branchOf(copies[i]), outtest::branchOf(copies[i - 1]));
        }
        const Challenge& last = c.answers.back();
        const char* header = last.status == 407 ? "Proxy-Authorization" : "Authorization";
        const char* realm = last.status == 407 ? "proxy.test" : "far.test";
        const char* nonce = c.answered ? last.nonce : c.answers.front().nonce;
        EXPECT_TRUE(verifyDigestAuthorization(outtest::headerOf(copies.back(), header), "NOTIFY", "s3cret-pw", realm,
                                              nonce));
        const bool fetch = std::string(c.expires) == "0";
        ASSERT_EQ(agent.ua.presenceWatchers(1).size(), fetch ? 0u : 1u);

        if (c.answered && !fetch) {
            pastTheNotifyInterval(agent);
            ASSERT_TRUE(agent.ua.setPresence(1, PresenceStatus{}));
            const SipMessage next = bob.waitFor("NOTIFY", c.copies + 1);
            ASSERT_EQ(next.method, "NOTIFY");
            EXPECT_EQ(next.cseq()->number, copies.back().cseq()->number + 1);
            EXPECT_TRUE(verifyDigestAuthorization(outtest::headerOf(next, header), "NOTIFY", "s3cret-pw", realm,
                                                  nonce));
            const auto params = parseAuthParams(outtest::headerOf(next, header), nullptr);
            EXPECT_EQ(params.count("nc") ? params.at("nc") : std::string(), "00000002");
        }
        agent.onCore([](UserAgent::Impl& core) {
            core.watchers.clear();
            return 0;
        });
    }
}

// A watcher that reached us directly challenges our NOTIFY: it is a far
// end, not the account's server, and gets no digest of the password; the
// NOTIFY ends with the challenge and the watcher stays.
TEST(Watchers, AFarWatchersChallengeOfOurNotifyIsNotAnswered) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    std::promise<SipMessage> fence;
    outtest::FarEnd bob([&](outtest::FarEnd& far, const SipMessage& request) {
        if (request.method != "NOTIFY") return;
        far.respond(request, 401, "w1",
                    {{"WWW-Authenticate", "Digest realm=\"far.test\", nonce=\"n1\", qop=\"auth\""}});
        if (far.requests("NOTIFY").size() == 1) fence.set_value(outtest::sendFence(far, request.contacts().front().uri));
    });
    bob.sendTo(subscribeFrom(bob, agent.uaAddress, randomToken(10), "600"), agent.uaAddress);
    std::future<SipMessage> sent = fence.get_future();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_NE(bob.waitForResponseTo(sent.get()).statusCode, 0);
    const std::vector<SipMessage> copies = bob.requests("NOTIFY");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_FALSE(copies[0].hasHeader("Authorization") || copies[0].hasHeader("Proxy-Authorization"));
    EXPECT_EQ(agent.ua.presenceWatchers(1).size(), 1u);
}

TEST(Watchers, RefusedByTheListener) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    agent.listener->read([](eventtest::EventListener& l) { return l.acceptWatchers = false; });
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600"), agent.uaAddress);
    const auto response = bob.response("SUBSCRIBE");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 403);
    agent.listener->read([&](eventtest::EventListener& l) {
        EXPECT_EQ(l.watcherRequests, std::vector<std::string>{"sip:bob@" + bob.hostPort()});
        return 0;
    });
}

TEST(Watchers, ALineTakesAtMostItsCapOfWatchers) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    // Fill the line with watchers whose NOTIFY requests go nowhere useful.
    agent.onCore([](UserAgent::Impl& core) {
        for (size_t i = 0; i < kMaxWatchersPerLine; ++i) {
            auto w = std::make_unique<UserAgent::Impl::Watcher>();
            w->id = core.nextWatcherId++;
            w->lineId = 1;
            core.watchers[w->id] = std::move(w);
        }
        return 0;
    });
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600"), agent.uaAddress);
    const auto response = bob.response("SUBSCRIBE");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 503);
    EXPECT_EQ(response->header("Retry-After"), std::to_string(kWatcherRetryAfterSeconds));
    EXPECT_EQ(agent.ua.presenceWatchers(1).size(), kMaxWatchersPerLine);
    EXPECT_TRUE(bob.requests("NOTIFY").empty());
    // Refreshes of existing watchers still pass; the cap counts only new ones.
    agent.onCore([](UserAgent::Impl& core) {
        core.watchers.erase(core.watchers.begin());
        return 0;
    });
    bob.send(subscribeFrom(bob, agent.uaAddress, "c2", "600"), agent.uaAddress);
    const auto second = bob.response("SUBSCRIBE", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->statusCode, 200);
    agent.onCore([](UserAgent::Impl& core) {
        core.watchers.clear();
        return 0;
    });
}

TEST(Watchers, ShutdownSendsNoResource) {
    EventAgent agent;
    ASSERT_TRUE(agent.ready);
    PeerPhone bob;
    bob.send(subscribeFrom(bob, agent.uaAddress, "c1", "600"), agent.uaAddress);
    ASSERT_TRUE(bob.request("NOTIFY"));
    agent.ua.stop();
    const auto last = bob.request("NOTIFY", 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Subscription-State"), "terminated;reason=noresource");
}

}  // namespace watcher_test
}  // namespace
}  // namespace qvsip
