// Subscriptions, watchers and publication against sipp scenarios of our own on
// loopback: a voicemail server that notifies counts and then ends the
// subscription, a presence server that loses a publication (412), and a
// watcher that subscribes to our presence, hears a change and un-subscribes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "EventTestSupport.h"
#include "SippPeer.h"
#include "foundation/TextUtil.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/messaging/MessageSummary.h"

namespace qvsip {
namespace {
namespace event_peer_test {

using namespace std::chrono_literals;
using eventtest::EventListener;
using eventtest::eventually;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// A UDP port of `first` to 25899 free on loopback; 0 when none is.
uint16_t freePort(uint16_t first) { return test::freePortIn(first, 25900, false); }

// The standard T1 and T2: sipp's scripts take again only the message they
// received last, and a short T1 on a loaded machine retransmits a NOTIFY or
// SUBSCRIBE after sipp has moved on to its next request. No test here waits
// for a transaction to time out.
UserAgentConfig peerConfig() { return test::withTimers(test::loopbackConfig(), 500ms, 4000ms); }

// sipp on `port` running one scenario `calls` times; as a client when a
// remote address is given. Messages go to a trace file in its folder.
std::unique_ptr<test::SippPeer> startSipp(const char* file, uint16_t port, int calls,
                                          const std::string& remote = {}) {
    return std::make_unique<test::SippPeer>(
        "velmora-sipp-event",
        test::SippRun{.scenario = file, .port = port, .remote = remote, .calls = calls, .extra = {"-trace_msg"}});
}

std::string traceText(const test::PeerProcess& sipp) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(sipp.folder())) {
        if (entry.path().string().find("_messages.log") == std::string::npos) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

size_t traceCount(const test::PeerProcess& sipp, const std::string& needle) {
    const std::string all = traceText(sipp);
    size_t count = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++count;
    return count;
}

std::string tracedHeader(const std::string& message, const std::string& name);

// Responses sipp received whose CSeq is cseq ("1 NOTIFY"), retransmissions
// included.
size_t receivedResponses(const test::PeerProcess& sipp, const std::string& cseq) {
    const std::string all = traceText(sipp);
    size_t count = 0;
    for (size_t at = all.find("message received"); at != std::string::npos; at = all.find("message received", at + 1)) {
        const size_t end = all.find("\n----", at);
        const std::string message = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (message.find("\nSIP/2.0 ") != std::string::npos && message.find("\nCSeq: " + cseq) != std::string::npos)
            ++count;
    }
    return count;
}

// The requests of that method in sipp's message trace, as text, in order;
// a retransmission (the branch and CSeq of one before it: on a loaded
// machine sipp may answer after Timer A) is the same request.
std::vector<std::string> tracedRequests(const test::PeerProcess& sipp, const std::string& method) {
    std::vector<std::string> found;
    std::set<std::pair<std::string, std::string>> seen;
    const std::string all = traceText(sipp);
    // Each message follows a line of dashes with a timestamp.
    for (size_t at = all.find("\n" + method + " sip:"); at != std::string::npos;
         at = all.find("\n" + method + " sip:", at + 1)) {
        const size_t end = all.find("\n----", at + 1);
        std::string message = all.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (seen.emplace(tracedHeader(message, "Via"), tracedHeader(message, "CSeq")).second)
            found.push_back(std::move(message));
    }
    return found;
}

// The value of a header of a traced message (name in any case); empty when absent.
std::string tracedHeader(const std::string& message, const std::string& name) {
    size_t begin = 0;
    while (begin < message.size()) {
        size_t end = message.find('\n', begin);
        if (end == std::string::npos) end = message.size();
        const std::string_view line = trim(std::string_view(message).substr(begin, end - begin));
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
        begin = end + 1;
    }
    return {};
}

// A line to the server on that loopback port that does not register; its id.
int lineAt(UserAgent& ua, uint16_t port) {
    LineConfig line = test::lineTo("127.0.0.1:" + std::to_string(port));
    line.registerEnabled = false;
    return ua.addLine(line);
}

TEST(SippEvents, MessageSummarySubscriptionNotifiedAndEnded) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort(25700);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("subscribe_mwi_uas.xml", port, 1);
    auto listener = std::make_shared<EventListener>();
    UserAgent ua(peerConfig());
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    const int id = ua.subscribe(lineAt(ua, port), "alice", "message-summary", 3600);
    ASSERT_GE(id, 1);

    ASSERT_TRUE(eventually([&] { return listener->stateCount() >= 2; }, kBound)) << sipp->output();
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    listener->read([&](EventListener& l) {
        EXPECT_EQ(l.states[0].state, SubscriptionState::Active);
        EXPECT_EQ(l.states[1].state, SubscriptionState::Terminated);
        EXPECT_EQ(l.states[1].reason, "noresource");
        ASSERT_EQ(l.notifies.size(), 1u);
        EXPECT_EQ(l.notifies[0].contentType, "application/simple-message-summary");
        const auto summary = parseMessageSummary(l.notifies[0].body);
        ASSERT_TRUE(summary);
        EXPECT_TRUE(summary->messagesWaiting);
        EXPECT_EQ(summary->newMessages, 2);
        EXPECT_EQ(summary->oldMessages, 8);
        EXPECT_EQ(summary->oldUrgent, 2);
    });
    EXPECT_FALSE(ua.subscriptionInfo(id));
    ua.stop();
}

TEST(SippEvents, PublicationRefreshedThenRepublishedAfter412) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort(25720);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("publish_etag_uas.xml", port, 3);
    auto listener = std::make_shared<EventListener>();
    UserAgent ua(peerConfig());
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    LineConfig line = test::lineTo("127.0.0.1:" + std::to_string(port));
    line.registerEnabled = false;
    line.publishPresence = true;
    const int lineId = ua.addLine(line);
    PresenceStatus busy;
    busy.open = true;
    busy.activity = "busy";
    busy.note = "on the phone";
    ASSERT_TRUE(ua.setPresence(lineId, busy));

    // The first grant is 1 s, so the refresh follows within a second; the
    // 412 to it brings a fresh publication, granted 3 s.
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    const auto publishes = tracedRequests(*sipp, "PUBLISH");
    ASSERT_EQ(publishes.size(), 3u) << traceText(*sipp);
    EXPECT_EQ(tracedHeader(publishes[0], "SIP-If-Match"), "");
    EXPECT_NE(publishes[0].find("on the phone"), std::string::npos);
    EXPECT_EQ(tracedHeader(publishes[1], "SIP-If-Match"), "e1");
    EXPECT_EQ(tracedHeader(publishes[1], "Content-Length"), "0");
    EXPECT_EQ(tracedHeader(publishes[2], "SIP-If-Match"), "");
    EXPECT_NE(publishes[2].find("rpid:busy"), std::string::npos);
    EXPECT_EQ(tracedHeader(publishes[2], "Expires"), "3600");
    auto& core = *ua.core();
    EXPECT_EQ(core.loop.invoke([&] { return core.findLine(lineId)->etag; }), "e1");
    ua.stop();
}

TEST(SippEvents, WatcherNotifiedOnAChangeAndUnsubscribing) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    auto listener = std::make_shared<EventListener>();
    UserAgent ua(peerConfig());
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    LineConfig line = test::lineTo("127.0.0.1");
    line.registerEnabled = false;
    const int lineId = ua.addLine(line);
    const uint16_t port = freePort(25740);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("watcher_uac.xml", port, 1, ua.localAddress(TransportKind::UDP).toString());

    ASSERT_TRUE(eventually([&] { return ua.presenceWatchers(lineId).size() == 1; }, kBound)) << sipp->output();
    EXPECT_EQ(ua.presenceWatchers(lineId)[0], "sip:watcher@127.0.0.1:" + std::to_string(port));
    // The change waits until sipp has answered the first NOTIFY (the 200 to
    // its SUBSCRIBE and its own 200 in the trace), so sipp takes them in turn.
    ASSERT_TRUE(eventually([&] { return traceCount(*sipp, "SIP/2.0 200 OK") >= 2; }, kBound)) << sipp->output();
    PresenceStatus closed;
    closed.open = false;
    ASSERT_TRUE(ua.setPresence(lineId, closed));
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    EXPECT_TRUE(eventually([&] { return ua.presenceWatchers(lineId).empty(); }, kBound));
    ua.stop();
}

TEST(SippEvents, AWatchOutlivesARefreshAnswered503) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort(25760);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("subscribe_refresh_503_uas.xml", port, 1);
    auto listener = std::make_shared<EventListener>();
    UserAgent ua(peerConfig());
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    const int id = ua.subscribe(lineAt(ua, port), "bob", "presence", 600);
    ASSERT_GE(id, 1);

    // The grant of 10 s is refreshed after 8 s; the 503 to it brings another
    // refresh a second later, in the same dialog, and its 200 a NOTIFY.
    ASSERT_TRUE(eventually([&] { return traceCount(*sipp, "CSeq: 2 NOTIFY") >= 1; }, 30s)) << sipp->output();
    ASSERT_TRUE(eventually([&] { return traceCount(*sipp, "SIP/2.0 200 OK") >= 4; }, kBound)) << sipp->output();
    const auto info = ua.subscriptionInfo(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, SubscriptionState::Active);
    EXPECT_EQ(listener->stateCount(), 1u);
    const auto subscribes = tracedRequests(*sipp, "SUBSCRIBE");
    ASSERT_EQ(subscribes.size(), 3u) << traceText(*sipp);
    EXPECT_EQ(tracedHeader(subscribes[2], "Call-ID"), tracedHeader(subscribes[0], "Call-ID"));

    EXPECT_TRUE(ua.unsubscribe(id));
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    ASSERT_TRUE(eventually([&] { return listener->stateCount() == 2; }, kBound));
    EXPECT_EQ(listener->lastState()->reason, "unsubscribed");
    ua.stop();
}

// A presence server busy past the watch's expiry (RFC 3261 section 21.5.4,
// RFC 6665 section 4.1.2.2): the refresh's 503 lets the subscription run
// out, the new subscription's 503 with Retry-After: 1 is one more retry of the
// failing stretch, and the one after it is accepted. The watch never ends.
TEST(SippEvents, AWatchOutlivesABusySpellPastItsExpiry) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort(25780);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("subscribe_busy_restart_uas.xml", port, 3);
    auto listener = std::make_shared<EventListener>();
    UserAgent ua(peerConfig());
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    const int id = ua.subscribe(lineAt(ua, port), "bob", "presence", 600);
    ASSERT_GE(id, 1);

    ASSERT_TRUE(eventually([&] { return tracedRequests(*sipp, "SUBSCRIBE").size() >= 4; }, 30s)) << sipp->output();
    ASSERT_TRUE(eventually([&] { return traceCount(*sipp, "CSeq: 1 NOTIFY") >= 4; }, kBound)) << traceText(*sipp);
    const auto subscribes = tracedRequests(*sipp, "SUBSCRIBE");
    ASSERT_EQ(subscribes.size(), 4u) << traceText(*sipp);
    // The refresh in the first dialog, then two new subscriptions.
    EXPECT_EQ(tracedHeader(subscribes[1], "Call-ID"), tracedHeader(subscribes[0], "Call-ID"));
    EXPECT_NE(tracedHeader(subscribes[2], "Call-ID"), tracedHeader(subscribes[0], "Call-ID"));
    EXPECT_NE(tracedHeader(subscribes[3], "Call-ID"), tracedHeader(subscribes[2], "Call-ID"));
    ASSERT_TRUE(eventually([&] {
        const auto info = ua.subscriptionInfo(id);
        return info && info->state == SubscriptionState::Active && info->expires == 600;
    }, kBound));
    listener->read([&](EventListener& l) {
        for (const auto& state : l.states) EXPECT_NE(state.state, SubscriptionState::Terminated);
        return 0;
    });

    // sipp takes the unsubscribe only after our answer to its last NOTIFY,
    // which a loaded machine may send after the test thread got here.
    ASSERT_TRUE(eventually([&] { return receivedResponses(*sipp, "1 NOTIFY") >= 2; }, kBound)) << traceText(*sipp);
    EXPECT_TRUE(ua.unsubscribe(id));
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    ASSERT_TRUE(eventually([&] { return listener->lastState()->state == SubscriptionState::Terminated; }, kBound));
    EXPECT_EQ(listener->lastState()->reason, "unsubscribed");
    ua.stop();
}

}  // namespace event_peer_test
}  // namespace
}  // namespace qvsip
