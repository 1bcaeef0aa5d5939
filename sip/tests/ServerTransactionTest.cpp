#include "sip/SipTransactionLayer.h"

#include "TransactionTestSupport.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/SipParam.h"
#include "sip/Places.h"

namespace qvsip {
namespace {
namespace server_transaction_test {

using test::request;
using test::response;
using test::target;
using test::TransactionRig;

using Times = std::vector<std::int64_t>;

struct Seen {
    SipMessage request;
    std::string key;
    std::size_t sentBefore;
};

struct ServerRig : TransactionRig {
    explicit ServerRig(SipTimers timers = SipTimers{}) : TransactionRig(timers) {
        layer->requestHandler = [this](const SipMessage& r, const SipTarget&, const std::string& key) {
            seen.push_back({r, key, sent.size()});
        };
    }
    std::vector<Seen> seen;
};

TEST(ServerTransaction, InviteGetsTryingBeforeTheHandlerAndRetransmissionsGetTheLastResponse) {
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs1");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.seen[0].sentBefore, 1u); // the 100 went out first
    EXPECT_EQ(rig.seen[0].key, SipTransactionLayer::serverKey(invite));
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].message.statusCode, 100);
    EXPECT_EQ(rig.sent[0].message.reason, "Trying");
    EXPECT_EQ(rig.sent[0].message.header("To"), invite.header("To")); // no tag on a 100
    EXPECT_TRUE(rig.layer->serverPending(rig.seen[0].key));

    rig.layer->onMessage(invite, target(TransportKind::UDP));
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[1].message.statusCode, 100);
    EXPECT_TRUE(rig.layer->sendResponse(rig.seen[0].key, response(invite, 180)));
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    ASSERT_EQ(rig.sent.size(), 4u);
    EXPECT_EQ(rig.sent[3].message.statusCode, 180);
    EXPECT_EQ(rig.seen.size(), 1u);
}

TEST(ServerTransaction, UnansweredNonInviteRetransmissionsAreDropped) {
    ServerRig rig;
    const auto options = request("OPTIONS", "z9hG4bKs2");
    rig.layer->onMessage(options, target(TransportKind::UDP));
    rig.layer->onMessage(options, target(TransportKind::UDP));
    rig.layer->onMessage(options, target(TransportKind::UDP));
    EXPECT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_TRUE(rig.layer->sendResponse(rig.seen[0].key, response(options, 100)));
    rig.layer->onMessage(options, target(TransportKind::UDP));
    EXPECT_EQ(rig.sendTimes({}, 100).size(), 2u);
}

struct ServerTimerCase {
    const char* name;
    SipTimers timers;
    TransportKind kind;
    Times sends;
    std::int64_t endsAt;
};

TEST(ServerTransaction, UnacknowledgedInviteFinalTimerTable) {
    const ServerTimerCase cases[] = {
        {"udp default", {500, 4000, 5000}, TransportKind::UDP,
         {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}, 32000},
        {"udp small", {10, 40, 50}, TransportKind::UDP,
         {0, 10, 30, 70, 110, 150, 190, 230, 270, 310, 350, 390, 430, 470, 510, 550, 590, 630}, 640},
        {"tcp: no timer G, still timer H", {500, 4000, 5000}, TransportKind::TCP, {0}, 32000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("Transaction");
        ServerRig rig(c.timers);
        const auto invite = request("INVITE", "z9hG4bKs3");
        rig.layer->onMessage(invite, target(c.kind));
        const std::string key = rig.seen.at(0).key;
        rig.sent.clear();
        ASSERT_TRUE(rig.layer->sendResponse(key, response(invite, 486)));
        EXPECT_FALSE(rig.layer->serverPending(key));
        rig.loop.advanceTo(c.endsAt - 1);
        EXPECT_TRUE(rig.layer->serverTarget(key).has_value());
        EXPECT_FALSE(log.has(LogLevel::Warn, "no ACK received"));
        rig.loop.advanceTo(c.endsAt);
        EXPECT_EQ(rig.sendTimes({}, 486), c.sends);
        EXPECT_TRUE(log.has(LogLevel::Warn, "no ACK received for final response " + key));
        EXPECT_FALSE(rig.layer->serverTarget(key).has_value());
        EXPECT_EQ(rig.layer->serverCount(), 0u);
        EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    }
}

TEST(ServerTransaction, AckStopsRetransmissionsAndEndsAfterT4) {
    ServerRig rig({10, 40, 50});
    const auto invite = request("INVITE", "z9hG4bKs4");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    const std::string key = rig.seen.at(0).key;
    rig.layer->sendResponse(key, response(invite, 486));
    rig.loop.advanceTo(35);
    const auto ack = request("ACK", "z9hG4bKs4");
    rig.layer->onMessage(ack, target(TransportKind::UDP));
    rig.loop.advanceTo(84);
    rig.layer->onMessage(ack, target(TransportKind::UDP));  // absorbed
    rig.layer->onMessage(invite, target(TransportKind::UDP)); // answered with the 486 in Confirmed
    EXPECT_EQ(rig.sendTimes({}, 486), (Times{0, 10, 30, 84}));
    EXPECT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(rig.layer->serverTarget(key).has_value());
    rig.loop.advanceTo(85); // T4 after the ACK at 35
    EXPECT_FALSE(rig.layer->serverTarget(key).has_value());
    // Afterwards a retransmitted INVITE is a new request again.
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    EXPECT_EQ(rig.seen.size(), 2u);
}

TEST(ServerTransaction, AckBeforeAnyFinalIsDropped) {
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs5");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    rig.layer->onMessage(request("ACK", "z9hG4bKs5"), target(TransportKind::UDP));
    EXPECT_EQ(rig.seen.size(), 1u);
    EXPECT_TRUE(rig.layer->serverPending(rig.seen[0].key));
}

TEST(ServerTransaction, InviteTwoHundredEndsAtOnceAndItsAckGoesUpWithoutKey) {
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs6");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    const std::string key = rig.seen.at(0).key;
    EXPECT_TRUE(rig.layer->sendResponse(key, response(invite, 200)));
    EXPECT_FALSE(rig.layer->serverPending(key));
    EXPECT_FALSE(rig.layer->serverTarget(key).has_value());
    EXPECT_EQ(rig.layer->serverRequest(key), nullptr);
    rig.layer->onMessage(request("ACK", "z9hG4bKs6other"), target(TransportKind::UDP));
    ASSERT_EQ(rig.seen.size(), 2u);
    EXPECT_EQ(rig.seen[1].request.method, "ACK");
    EXPECT_EQ(rig.seen[1].key, "");
}

TEST(ServerTransaction, NonInviteFinalLingersOverUdpAndEndsAtOnceOverTcp) {
    {
        ServerRig rig;
        const auto options = request("OPTIONS", "z9hG4bKs7");
        rig.layer->onMessage(options, target(TransportKind::TCP));
        rig.layer->sendResponse(rig.seen.at(0).key, response(options, 200));
        EXPECT_EQ(rig.layer->serverCount(), 1u);
        rig.loop.advanceTo(0);
        EXPECT_EQ(rig.layer->serverCount(), 0u);
    }
    {
        ServerRig rig;
        const auto options = request("OPTIONS", "z9hG4bKs8");
        rig.layer->onMessage(options, target(TransportKind::UDP));
        rig.layer->sendResponse(rig.seen.at(0).key, response(options, 200));
        rig.loop.advanceTo(31999);
        rig.layer->onMessage(options, target(TransportKind::UDP));
        EXPECT_EQ(rig.sendTimes({}, 200), (Times{0, 31999}));
        rig.loop.advanceTo(32000);
        EXPECT_EQ(rig.layer->serverCount(), 0u);
        EXPECT_EQ(rig.seen.size(), 1u);
    }
}

TEST(ServerTransaction, SendResponseRefusals) {
    test::LogCapture log("Transaction");
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs9");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    const std::string key = rig.seen.at(0).key;
    rig.layer->sendResponse(key, response(invite, 486));
    const auto before = rig.sent.size();
    EXPECT_FALSE(rig.layer->sendResponse(key, response(invite, 180)));
    EXPECT_EQ(rig.sent.size(), before);
    EXPECT_TRUE(log.has(LogLevel::Warn, "sendResponse: transaction already completed " + key));
    EXPECT_FALSE(rig.layer->sendResponse("S|nope", response(invite, 200)));
    EXPECT_TRUE(log.has(LogLevel::Warn, "sendResponse: no server transaction S|nope"));
}

TEST(ServerTransaction, FailedSendStillAdvancesTheState) {
    ServerRig rig;
    const auto options = request("OPTIONS", "z9hG4bKs10");
    rig.layer->onMessage(options, target(TransportKind::UDP));
    rig.udp->failSends = true;
    EXPECT_FALSE(rig.layer->sendResponse(rig.seen.at(0).key, response(options, 200)));
    EXPECT_FALSE(rig.layer->serverPending(rig.seen.at(0).key));
}

TEST(ServerTransaction, CancelFindsItsInvite) {
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs11");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    const std::string key = rig.seen.at(0).key;
    const auto cancel = request("CANCEL", "z9hG4bKs11");
    EXPECT_EQ(rig.layer->findInviteForCancel(cancel), key);
    EXPECT_EQ(rig.layer->findInviteForCancel(request("CANCEL", "z9hG4bKs11", 1, "192.0.2.1:5070")), "");
    EXPECT_EQ(rig.layer->findInviteForCancel(request("CANCEL", "z9hG4bKzz")), "");
    // The CANCEL is a request of its own with its own transaction.
    rig.layer->onMessage(cancel, target(TransportKind::UDP));
    ASSERT_EQ(rig.seen.size(), 2u);
    EXPECT_NE(rig.seen[1].key, key);
    rig.layer->sendResponse(key, response(invite, 200));
    EXPECT_EQ(rig.layer->findInviteForCancel(cancel), "");
}

TEST(ServerTransaction, RfcTwoFiveFourThreeRequestAndItsAckMatch) {
    ServerRig rig;
    const auto invite = request("INVITE", "oldstyle1", 5);
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    rig.layer->sendResponse(rig.seen.at(0).key, response(invite, 603));
    rig.layer->onMessage(request("ACK", "oldstyle-other", 5), target(TransportKind::UDP));
    EXPECT_EQ(rig.seen.size(), 1u); // absorbed: keyed by Call-ID, CSeq, From tag, URI, sent-by
    rig.loop.advanceTo(2000);
    EXPECT_EQ(rig.sendTimes({}, 603), (Times{0}));
}

TEST(ServerTransaction, ResponsesGoWhereTheViaSays) {
    ServerRig rig;
    auto options = request("OPTIONS", "z9hG4bKs12", 1, "203.0.113.5:5080");
    options.setHeader("Via", "SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKs12;received=198.51.100.7;rport=6000");
    const auto source = target(TransportKind::UDP, "198.51.100.7", 6000);
    rig.layer->onMessage(options, source);
    const auto where = rig.layer->serverTarget(rig.seen.at(0).key);
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(where->address, *SocketAddress::parse("198.51.100.7", 6000));
    rig.layer->sendResponse(rig.seen.at(0).key, response(options, 200));
    EXPECT_EQ(rig.sent.at(0).target.address, *SocketAddress::parse("198.51.100.7", 6000));
}

// Over a stream the response takes the request's connection while it lives;
// when it is gone, a new one goes to "received" with the sent-by port (RFC
// 3261 section 18.2.2): "rport" there names the closed connection's own
// ephemeral port, where no one listens. Over UDP "rport" holds (RFC 3581).
TEST(ServerTransaction, StreamResponsesKeepTheSentByPort) {
    struct Case {
        TransportKind kind;
        const char* via;
        const char* expected;
    };
    const Case cases[] = {
        {TransportKind::TCP, "SIP/2.0/TCP 203.0.113.5:5080;branch=z9hG4bKs13;received=198.51.100.7;rport=40001",
         "198.51.100.7:5080"},
        {TransportKind::TCP, "SIP/2.0/TCP 203.0.113.5;branch=z9hG4bKs13;received=198.51.100.7;rport=40001",
         "198.51.100.7:5060"},
        {TransportKind::TLS, "SIP/2.0/TLS 203.0.113.5;branch=z9hG4bKs13;received=198.51.100.7;rport=40001",
         "198.51.100.7:5061"},
        {TransportKind::TCP, "SIP/2.0/TCP 198.51.100.7:5070;branch=z9hG4bKs13;rport=40001", "198.51.100.7:5070"},
        {TransportKind::UDP, "SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKs13;received=198.51.100.7;rport=40001",
         "198.51.100.7:40001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        ServerRig rig;
        rig.table.set(std::make_unique<test::FakeTransport>(TransportKind::TLS, rig.loop, rig.sent));
        auto options = request("OPTIONS", "z9hG4bKs13");
        options.setHeader("Via", c.via);
        const auto source = target(c.kind, "198.51.100.7", 40001, c.kind == TransportKind::UDP ? 0 : 4);
        rig.layer->onMessage(options, source);
        ASSERT_EQ(rig.seen.size(), 1u);
        rig.layer->sendResponse(rig.seen.at(0).key, response(options, 200));
        ASSERT_EQ(rig.sent.size(), 1u);
        EXPECT_EQ(rig.sent.at(0).target.address.toString(), c.expected);
        EXPECT_EQ(rig.sent.at(0).target.connectionId, source.connectionId);
        EXPECT_EQ(rig.sent.at(0).target.transport, c.kind);
    }
}

// Where a request arrives without the transport's stamping, a name in the Via
// still sends nothing to the resolver: the source address takes its place.
TEST(ServerTransaction, ResponseTargetNeverNeedsALookup) {
    struct Case {
        const char* via;
        const char* expected;
    };
    const Case cases[] = {
        {"SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKt1;received=198.51.100.9", "198.51.100.9:5080"},
        {"SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKt1", "203.0.113.5:5080"},
        {"SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKt1;received=localhost", "198.51.100.7:6000"},
        {"SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKt1;received=stall.example.test;rport=7000",
         "198.51.100.7:6000"},
        {"SIP/2.0/UDP localhost:5080;branch=z9hG4bKt1", "198.51.100.7:6000"},
        {"SIP/2.0/UDP stall.example.test;branch=z9hG4bKt1;rport", "198.51.100.7:6000"},
    };
    const auto source = target(TransportKind::UDP, "198.51.100.7", 6000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        ServerRig rig;
        auto options = request("OPTIONS", "z9hG4bKt1");
        options.setHeader("Via", c.via);
        rig.layer->onMessage(options, source);
        const auto where = rig.layer->serverTarget(rig.seen.at(0).key);
        ASSERT_TRUE(where.has_value());
        EXPECT_EQ(where->address.toString(), c.expected);
    }
}

TEST(ServerTransaction, UnansweredTransactionEndsAtTheBackstop) {
    test::LogCapture log("Transaction");
    ServerRig rig;
    const auto invite = request("INVITE", "z9hG4bKs13");
    rig.layer->onMessage(invite, target(TransportKind::UDP));
    const auto options = request("OPTIONS", "z9hG4bKs14");
    rig.layer->onMessage(options, target(TransportKind::UDP));
    const auto answered = request("MESSAGE", "z9hG4bKs15");
    rig.layer->onMessage(answered, target(TransportKind::TCP));
    rig.layer->sendResponse(rig.seen.at(2).key, response(answered, 100));
    rig.loop.advanceTo(kServerAnswerBackstopMs - 1);
    EXPECT_EQ(rig.layer->serverCount(), 3u);
    rig.loop.advanceTo(kServerAnswerBackstopMs);
    EXPECT_EQ(rig.layer->serverCount(), 0u);
    EXPECT_TRUE(log.has(LogLevel::Warn, "no final response given for " + rig.seen[0].key));
    EXPECT_FALSE(rig.layer->sendResponse(rig.seen[0].key, response(invite, 486)));
}

// A request as a hostile sender may write it: a 60 KB body and headers that
// nothing reads once the request handler has had them.
SipMessage bulkyRequest(const std::string& method, const std::string& branch) {
    auto m = request(method, branch);
    m.addHeader("Record-Route", "<sip:proxy.example.net;lr>");
    m.addHeader("Timestamp", "54");
    m.addHeader("Contact", "<sip:alice@192.0.2.1>");
    m.addHeader("User-Agent", std::string(4000, 'u'));
    m.addHeader("X-Filler", std::string(4000, 'x'));
    m.setBody(std::string(60000, 'b'), "text/plain");
    return m;
}

TEST(ServerTransaction, KeepsOnlyWhatMatchingAndResponsesNeed) {
    const std::pair<const char*, const char*> cases[] = {
        {"OPTIONS", "z9hG4bKk1"}, {"INVITE", "z9hG4bKk2"}, {"MESSAGE", "rfc2543-style"}};
    for (const auto& [method, branch] : cases) {
        SCOPED_TRACE(method);
        ServerRig rig;
        const auto original = bulkyRequest(method, branch);
        rig.layer->onMessage(original, target(TransportKind::UDP));
        ASSERT_EQ(rig.seen.size(), 1u);
        EXPECT_EQ(rig.seen[0].request, original); // the handler gets all of it
        const std::string key = rig.seen[0].key;
        const SipMessage* kept = rig.layer->serverRequest(key);
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(kept->body.empty());
        for (const char* gone : {"Contact", "User-Agent", "X-Filler", "Content-Type", "Max-Forwards"}) {
            EXPECT_FALSE(kept->hasHeader(gone)) << gone;
        }
        EXPECT_EQ(SipTransactionLayer::serverKey(*kept), key);
        for (int status : {100, 180, 200, 486}) {
            EXPECT_EQ(SipMessage::createResponse(*kept, status, "", "totag9"),
                      SipMessage::createResponse(original, status, "", "totag9"))
                << status;
        }
        EXPECT_LT(rig.layer->serverBytes(), 8192u); // of the 68 KB that came in

        // The stored response counts too, and everything is given back at the end.
        const std::size_t before = rig.layer->serverBytes();
        auto final = response(original, 486);
        final.setBody(std::string(10000, 'r'), "text/plain");
        ASSERT_TRUE(rig.layer->sendResponse(key, final));
        EXPECT_GE(rig.layer->serverBytes(), before + 10000);
        rig.loop.advanceBy(64 * SipTimers{}.t1);
        EXPECT_EQ(rig.layer->serverCount(), 0u);
        EXPECT_EQ(rig.layer->serverBytes(), 0u);
    }
}

std::optional<std::string> toTag(const SipMessage& message) {
    const auto to = message.to();
    return to ? findParam(to->params, "tag") : std::nullopt;
}

// A source address of its own for each quarter of the table.
SipTarget quarterSource(std::size_t n) {
    return target(TransportKind::UDP, "192.0.2." + std::to_string(10 + n / kMaxServerTransactionsPerSource));
}

TEST(ServerTransaction, LiveTransactionsAreCappedInNumber) {
    test::LogCapture log("Transaction");
    ServerRig rig;
    const auto options = [](std::size_t n) { return request("OPTIONS", "z9hG4bKcap" + std::to_string(n)); };
    const auto invite = [](std::size_t n) { return request("INVITE", "z9hG4bKcapi" + std::to_string(n)); };
    const std::string warning = "server transaction limit reached";
    // Four senders fill the table: three with OPTIONS up to the reserve, the
    // fourth with INVITEs, which may use it.
    const std::size_t general = kMaxServerTransactions - kReservedServerTransactions;
    for (std::size_t n = 0; n < general; ++n) rig.layer->onMessage(options(n), quarterSource(n));
    for (std::size_t n = general; n < kMaxServerTransactions; ++n) rig.layer->onMessage(invite(n), quarterSource(n));
    ASSERT_EQ(rig.layer->serverCount(), kMaxServerTransactions);
    EXPECT_EQ(rig.sendTimes({}, 100).size(), kReservedServerTransactions);
    EXPECT_EQ(rig.sendTimes({}, 503).size(), 0u);
    EXPECT_FALSE(log.has(LogLevel::Warn, warning));

    // Beyond the cap: a 503 (tagged, as a final response must be) where the Via
    // says; no record, nothing goes up.
    const auto source = target(TransportKind::UDP, "198.51.100.7", 6000);
    auto refused = invite(kMaxServerTransactions);
    refused.setHeader("Via", "SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKcapx;received=198.51.100.7;rport=6000");
    const std::size_t sentBefore = rig.sent.size();
    rig.layer->onMessage(refused, source);
    EXPECT_EQ(rig.seen.size(), kMaxServerTransactions);
    EXPECT_EQ(rig.layer->serverCount(), kMaxServerTransactions);
    ASSERT_EQ(rig.sent.size(), sentBefore + 1);
    EXPECT_EQ(rig.sent.back().message.statusCode, 503);
    EXPECT_EQ(rig.sent.back().message.header("Via"), refused.header("Via"));
    EXPECT_FALSE(toTag(rig.sent.back().message).value_or("").empty());
    EXPECT_EQ(rig.sent.back().target.address, source.address);
    EXPECT_EQ(log.count(LogLevel::Warn, warning), 1u);

    // Live transactions go on: matched retransmissions, absorbed or answered
    // ACKs, and an ACK for a 2xx still goes up.
    ASSERT_TRUE(rig.layer->sendResponse(rig.seen[0].key, response(options(0), 200)));
    rig.layer->onMessage(options(0), quarterSource(0));
    EXPECT_EQ(rig.sendTimes({}, 200).size(), 2u);
    rig.layer->onMessage(request("ACK", "z9hG4bKcap2xx"), target(TransportKind::UDP));
    ASSERT_EQ(rig.seen.size(), kMaxServerTransactions + 1);
    EXPECT_EQ(rig.seen.back().key, "");

    // More refusals within the interval share one line at its end; then quiet.
    for (std::size_t n = 1; n <= 5; ++n) rig.layer->onMessage(options(kMaxServerTransactions + n), source);
    EXPECT_EQ(rig.sendTimes({}, 503).size(), 6u);
    EXPECT_EQ(log.count(LogLevel::Warn, warning), 1u);
    rig.loop.advanceBy(kServerLimitWarningIntervalMs);
    EXPECT_EQ(log.count(LogLevel::Warn, warning), 2u);
    EXPECT_TRUE(log.has(LogLevel::Warn, "new requests refused with 503: 5"));
    rig.loop.advanceBy(kServerLimitWarningIntervalMs);
    EXPECT_EQ(log.count(LogLevel::Warn, warning), 2u);

    // The answered transaction ends after Timer J and its slot takes a new request.
    rig.loop.advanceTo(64 * SipTimers{}.t1);
    EXPECT_EQ(rig.layer->serverCount(), kMaxServerTransactions - 1);
    rig.layer->onMessage(invite(kMaxServerTransactions + 10), source);
    EXPECT_EQ(rig.seen.size(), kMaxServerTransactions + 2);
    EXPECT_EQ(rig.sendTimes({}, 503).size(), 6u);
}

// One sender floods the table with OPTIONS for dialogs that do not exist,
// which this layer's user answers in a transaction of its own (the user agent
// answers them without one): it gets its quarter and 503 beyond,
// while others keep their room; the reserve still takes new calls, requests
// in our dialogs and CANCELs once the other requests have filled the rest.
TEST(ServerTransaction, OneSourceHoldsOnlyItsShare) {
    ServerRig rig;
    std::string knownCallId;
    rig.layer->knownDialog = [&](const SipMessage& m) { return m.callId() == knownCallId; };
    const auto inDialog = [](const std::string& method, const std::string& branch, const std::string& callId) {
        auto m = request(method, branch);
        m.setHeader("To", "<sip:bob@192.0.2.9>;tag=nosuchdialog");
        m.setHeader("Call-ID", callId);
        return m;
    };
    const auto flooder = target(TransportKind::UDP, "198.51.100.66", 5060);
    for (std::size_t n = 0; n < 2100; ++n) {
        rig.layer->onMessage(inDialog("OPTIONS", "z9hG4bKflood" + std::to_string(n), "flood" + std::to_string(n)),
                             target(TransportKind::UDP, "198.51.100.66", static_cast<std::uint16_t>(5060 + n % 7)));
    }
    EXPECT_EQ(rig.layer->serverCount(), kMaxServerTransactionsPerSource);
    EXPECT_EQ(rig.layer->serverCountFrom(flooder.address), kMaxServerTransactionsPerSource);
    EXPECT_EQ(rig.sendTimes({}, 503).size(), 2100 - kMaxServerTransactionsPerSource);
    // The same sender over TCP is the same address.
    rig.layer->onMessage(inDialog("OPTIONS", "z9hG4bKfloodtcp", "floodtcp"),
                         target(TransportKind::TCP, "198.51.100.66", 40000, 3));
    EXPECT_EQ(rig.sendTimes({}, 503).size(), 2101 - kMaxServerTransactionsPerSource);

    // Another caller is taken at once.
    const auto caller = target(TransportKind::UDP, "192.0.2.77", 5060);
    const auto call = request("INVITE", "z9hG4bKcaller");
    rig.layer->onMessage(call, caller);
    ASSERT_EQ(rig.seen.size(), kMaxServerTransactionsPerSource + 1);
    EXPECT_EQ(rig.seen.back().request.method, "INVITE");
    EXPECT_EQ(rig.sent.back().message.statusCode, 100);

    // Two more senders fill the table but for the reserve ...
    const std::size_t general = kMaxServerTransactions - kReservedServerTransactions;
    for (std::size_t n = 0; n < 2000 && rig.layer->serverCount() < general; ++n) {
        rig.layer->onMessage(inDialog("OPTIONS", "z9hG4bKmore" + std::to_string(n), "more" + std::to_string(n)),
                             target(TransportKind::UDP, n % 2 ? "198.51.100.67" : "198.51.100.68", 5060));
    }
    const std::size_t refusedBefore = rig.sendTimes({}, 503).size();
    // ... where a fourth sender's stray request is refused,
    rig.layer->onMessage(inDialog("OPTIONS", "z9hG4bKstray", "stray"), target(TransportKind::UDP, "192.0.2.88", 5060));
    EXPECT_EQ(rig.sendTimes({}, 503).size(), refusedBefore + 1);
    // but a new call, a request in one of our dialogs and the CANCEL of the
    // pending INVITE are not.
    const std::size_t seenBefore = rig.seen.size();
    rig.layer->onMessage(request("INVITE", "z9hG4bKcaller2"), target(TransportKind::UDP, "192.0.2.88", 5060));
    knownCallId = "ours";
    rig.layer->onMessage(inDialog("BYE", "z9hG4bKours", "ours"), target(TransportKind::UDP, "192.0.2.88", 5060));
    auto cancel = request("CANCEL", "z9hG4bKcaller");
    rig.layer->onMessage(cancel, caller);
    EXPECT_EQ(rig.seen.size(), seenBefore + 3);
    EXPECT_EQ(rig.sendTimes({}, 503).size(), refusedBefore + 1);

    // The bound on the whole table holds whoever sends.
    for (std::size_t n = 0; n < 3000; ++n) {
        rig.layer->onMessage(request("INVITE", "z9hG4bKlate" + std::to_string(n)),
                             target(TransportKind::UDP, "203.0.113." + std::to_string(1 + n % 50), 5060));
    }
    EXPECT_EQ(rig.layer->serverCount(), kMaxServerTransactions);

    // When the flood's transactions end, their share is given back.
    rig.loop.advanceTo(kServerAnswerBackstopMs);
    EXPECT_EQ(rig.layer->serverCount(), 0u);
    EXPECT_EQ(rig.layer->serverCountFrom(flooder.address), 0u);
    EXPECT_EQ(rig.layer->serverBytes(), 0u);
}

// An in-dialog request of no dialog of ours gets what the user agent would
// certainly answer, 481, from the layer itself and holds no place, however
// often it comes; what the user agent might answer otherwise goes up.
TEST(ServerTransaction, RequestsOfNoDialogOfOursGet481AndNoPlace) {
    struct Case {
        const char* method;
        const char* toTag;
        const char* callId;
        const char* maxForwards;
        bool answered481;
    };
    const Case cases[] = {
        {"BYE", "gone", "nosuch", nullptr, true},
        {"UPDATE", "gone", "nosuch", nullptr, true},
        {"PRACK", "gone", "nosuch", nullptr, true},
        {"INFO", "gone", "nosuch", "70", true},
        {"REFER", "gone", "nosuch", nullptr, true},
        {"MESSAGE", "gone", "nosuch", nullptr, true},
        {"SUBSCRIBE", "gone", "nosuch", nullptr, true},
        {"NOTIFY", "gone", "nosuch", nullptr, true},
        {"BYE", "ourtag", "ours", nullptr, false},
        {"NOTIFY", "ourtag", "ours", nullptr, false},
        {"BYE", nullptr, "nosuch", nullptr, false},
        {"MESSAGE", nullptr, "nosuch", nullptr, false},
        {"BYE", "gone", "nosuch", "0", false},       // 483 comes first
        {"OPTIONS", "gone", "nosuch", nullptr, false}, // answered outside a dialog too
        {"INVITE", "gone", "nosuch", nullptr, true},
        {"FOO", "gone", "nosuch", nullptr, false},     // 405
    };
    const auto source = target(TransportKind::UDP, "198.51.100.7", 6000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " to tag " + (c.toTag ? c.toTag : "none") + ", Call-ID " + c.callId +
                     ", Max-Forwards " + (c.maxForwards ? c.maxForwards : "none"));
        ServerRig rig;
        rig.layer->knownDialog = [](const SipMessage& m) { return m.callId() == "ours"; };
        auto m = request(c.method, "z9hG4bKnodialog");
        m.setHeader("Via", "SIP/2.0/UDP 203.0.113.5:5080;branch=z9hG4bKnodialog;received=198.51.100.7;rport=6002");
        if (c.toTag) m.setHeader("To", std::string("<sip:bob@192.0.2.9>;tag=") + c.toTag);
        m.setHeader("Call-ID", c.callId);
        if (c.maxForwards) m.setHeader("Max-Forwards", c.maxForwards);
        for (int copy = 0; copy < 2; ++copy) rig.layer->onMessage(m, source);
        EXPECT_EQ(rig.seen.size(), c.answered481 ? 0u : 1u);
        EXPECT_EQ(rig.layer->serverCount(), c.answered481 ? 0u : 1u);
        EXPECT_EQ(rig.layer->serverBytes() == 0, c.answered481);
        EXPECT_EQ(rig.sendTimes({}, 481).size(), c.answered481 ? 2u : 0u);
        if (!c.answered481 || rig.sent.empty()) continue;
        EXPECT_EQ(rig.sent.back().message.header("Via"), m.header("Via"));
        EXPECT_EQ(toTag(rig.sent.back().message), c.toTag);
        EXPECT_EQ(rig.sent.back().message.reason, "Call/Transaction Does Not Exist");
        EXPECT_EQ(rig.sent.back().target.address, *SocketAddress::parse("198.51.100.7", 6002));
    }
}

// What a sender asks of the phone in the flood tests.
enum class Ask {
    NewCall,              // an INVITE
    CancelOfIt,           // the CANCEL of the last INVITE taken
    InOurDialog,          // a BYE of a call we have
    UpdateInOurDialog,    // an UPDATE of it
    ReInviteInOurDialog,  // an INVITE with its tags
    Stray,                // a BYE for a dialog that does not exist
    StrayReInvite,        // an INVITE with a To tag of no dialog we have
    Options,              // answered without state, as the user agent does
    TaggedOptions,        // the same with a To tag of no dialog we have
    Message,              // a MESSAGE outside any dialog, for the user to answer
    AnotherFromTag,       // a BYE in our dialog under a From tag of its own
    WatcherRequest,       // a SUBSCRIBE in one of 300 dialogs of ours in turn
};
constexpr const char* kAskNames[] = {"a new call",  "its CANCEL", "a BYE in our dialog", "an UPDATE in our dialog",
                                     "a re-INVITE in our dialog", "a stray BYE", "a stray re-INVITE", "OPTIONS",
                                     "OPTIONS with a To tag", "a MESSAGE", "a BYE in our dialog under a new From tag",
                                     "a SUBSCRIBE of a watcher"};

// What became of a request.
enum class Outcome {
    Taken,       // a place in the table, and up to the user
    Busy,        // 503, no place
    NoDialog,    // 481, no place
    Answered,    // 200, no place
    Unanswered,  // none of these
};

void PrintTo(Outcome outcome, std::ostream* out) {
    constexpr const char* kNames[] = {"taken", "503", "481", "200", "unanswered"};
    *out << kNames[static_cast<int>(outcome)];
}

struct Probe {
    Ask ask;
    const char* address;
    std::uint16_t port;
    Outcome outcome;
    std::size_t times = 1;
};

// A layer whose user has the dialogs whose Call-ID starts "ours", all with
// our tag "ourtag", and answers OPTIONS without state; and the requests the
// flood tests send it.
struct FloodRig : ServerRig {
    FloodRig() {
        layer->knownDialog = [](const SipMessage& m) { return m.callId().rfind("ours", 0) == 0; };
        layer->statelessAnswer = [](const SipMessage& m, const std::string& toTag) -> std::optional<SipMessage> {
            if (m.method != "OPTIONS") return std::nullopt;
            return SipMessage::createResponse(m, 200, std::string(), toTag);
        };
    }

    Outcome ask(Ask what, const SipTarget& from) {
        const std::string branch = "z9hG4bKflood" + std::to_string(branches++);
        const std::size_t seenBefore = seen.size();
        const std::size_t sentBefore = sent.size();
        switch (what) {
            case Ask::NewCall: layer->onMessage(request("INVITE", branch), from); break;
            case Ask::CancelOfIt: layer->onMessage(request("CANCEL", lastCall), from); break;
            case Ask::Options: layer->onMessage(request("OPTIONS", branch), from); break;
            case Ask::Message: layer->onMessage(request("MESSAGE", branch), from); break;
            case Ask::TaggedOptions: {
                auto options = request("OPTIONS", branch);
                options.setHeader("To", "<sip:bob@192.0.2.9>;tag=gone");
                options.setHeader("Call-ID", branch);
                layer->onMessage(options, from);
                break;
            }
            case Ask::AnotherFromTag: {
                auto bye = request("BYE", branch);
                bye.setHeader("From", "<sip:alice@192.0.2.1>;tag=" + branch);
                bye.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
                bye.setHeader("Call-ID", "ours");
                layer->onMessage(bye, from);
                break;
            }
            case Ask::WatcherRequest: {
                auto subscribe = request("SUBSCRIBE", branch);
                subscribe.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
                subscribe.setHeader("Call-ID", "ours-watcher" + std::to_string(watcherRequests++ % 300));
                layer->onMessage(subscribe, from);
                break;
            }
            case Ask::InOurDialog:
            case Ask::UpdateInOurDialog:
            case Ask::ReInviteInOurDialog:
            case Ask::Stray:
            case Ask::StrayReInvite: {
                const bool ours = what != Ask::Stray && what != Ask::StrayReInvite;
                const bool reInvite = what == Ask::ReInviteInOurDialog || what == Ask::StrayReInvite;
                const char* method = what == Ask::UpdateInOurDialog ? "UPDATE" : reInvite ? "INVITE" : "BYE";
                auto inDialog = request(method, branch);
                inDialog.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
                inDialog.setHeader("Call-ID", ours ? "ours" : branch);
                layer->onMessage(inDialog, from);
                break;
            }
        }
        if (seen.size() > seenBefore) {
            if (what == Ask::NewCall) lastCall = branch;
            return Outcome::Taken;
        }
        if (sent.size() > sentBefore && sent.back().message.statusCode == 503) return Outcome::Busy;
        if (sent.size() > sentBefore && sent.back().message.statusCode == 481) return Outcome::NoDialog;
        if (sent.size() > sentBefore && sent.back().message.statusCode == 200) return Outcome::Answered;
        return Outcome::Unanswered;
    }

    // Each probe in turn fares as it says; what is taken, past the share or
    // not, counts in its source's share.
    void expectProbes(std::span<const Probe> probes) {
        for (const Probe& probe : probes) {
            SCOPED_TRACE(std::string(probe.address) + " sends " + kAskNames[static_cast<int>(probe.ask)]);
            const auto from = target(TransportKind::UDP, probe.address, probe.port);
            for (std::size_t n = 0; n < probe.times; ++n) {
                const std::size_t held = layer->serverCountFrom(from.address);
                EXPECT_EQ(ask(probe.ask, from), probe.outcome) << "request " << n + 1;
                EXPECT_EQ(layer->serverCountFrom(from.address), held + (probe.outcome == Outcome::Taken ? 1 : 0));
            }
        }
    }

    std::size_t branches = 0;
    std::size_t watcherRequests = 0;
    std::string lastCall;
};

struct FloodCase {
    const char* name;
    // Each round every source sends one request of each kind, from port 5099.
    std::vector<const char*> floodFrom;
    std::vector<Ask> floodKinds;
    std::size_t rounds;
    // The shares the flood fills (sources in one IPv6 /64 fill one), and
    // what the rest of it gets.
    std::size_t sharesFilled;
    Outcome rest;
    std::vector<Probe> probes;
    // What the flood's dialogs took past the shares.
    std::size_t takenPastShare = 0;
};

// The far end of one of our calls floods it: its source holds one share, the
// dialog takes nothing past it, and the reserve stays for others' calls.
const std::vector<Probe> kDialogFloodProbes = {
    {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::CancelOfIt, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::Message, "192.0.2.78", 5060, Outcome::Taken},
    {Ask::InOurDialog, "198.51.100.90", 5099, Outcome::Busy},
    {Ask::AnotherFromTag, "198.51.100.90", 5099, Outcome::Busy},
    {Ask::ReInviteInOurDialog, "198.51.100.90", 5099, Outcome::Busy},
    {Ask::NewCall, "198.51.100.90", 5061, Outcome::Busy},
};

// The first host is the proxy that carries our call: past its share it takes
// a few requests of our dialog and the CANCEL of a call, nothing else.
const std::vector<Probe> kHostFloodProbes = {
    {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::InOurDialog, "198.51.100.80", 5099, Outcome::Taken},
    {Ask::UpdateInOurDialog, "198.51.100.80", 5099, Outcome::Taken},
    {Ask::ReInviteInOurDialog, "198.51.100.80", 5099, Outcome::Taken},
    // The dialog's last places, the three above included.
    {Ask::InOurDialog, "198.51.100.80", 5099, Outcome::Taken, kMaxServerTransactionsPerDialog - 3},
    {Ask::UpdateInOurDialog, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::CancelOfIt, "198.51.100.80", 5099, Outcome::Taken},
    {Ask::NewCall, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::StrayReInvite, "198.51.100.80", 5099, Outcome::NoDialog},
    {Ask::Message, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::Stray, "198.51.100.80", 5099, Outcome::NoDialog},
    {Ask::Options, "198.51.100.80", 5099, Outcome::Answered},
    {Ask::TaggedOptions, "198.51.100.80", 5099, Outcome::Answered},
};

// Past its share the dialog is our Call-ID and tag, whatever From tag the
// sender writes: a new one each time gets no more places.
const std::vector<Probe> kFromTagProbes = {
    {Ask::AnotherFromTag, "198.51.100.80", 5099, Outcome::Taken, kMaxServerTransactionsPerDialog},
    {Ask::AnotherFromTag, "198.51.100.80", 5099, Outcome::Busy, 3},
    {Ask::InOurDialog, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
};

// One host's hundreds of dialogs past its share hold a bounded few places
// together, and leave the reserve to others' new calls.
const std::vector<Probe> kWatcherFloodProbes = {
    {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::CancelOfIt, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::InOurDialog, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::NewCall, "192.0.2.78", 5060, Outcome::Taken},
    {Ask::WatcherRequest, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::InOurDialog, "198.51.100.80", 5099, Outcome::Busy},
    {Ask::NewCall, "198.51.100.80", 5099, Outcome::Busy},
};

// What the proxy of the stray floods still gets through.
const std::vector<Probe> kProxyStrayProbes = {
    {Ask::InOurDialog, "127.0.0.1", 5099, Outcome::Taken},
    {Ask::ReInviteInOurDialog, "127.0.0.1", 5099, Outcome::Taken},
    {Ask::UpdateInOurDialog, "127.0.0.1", 5099, Outcome::Taken},
    {Ask::NewCall, "127.0.0.1", 5061, Outcome::Taken},
    {Ask::CancelOfIt, "127.0.0.1", 5061, Outcome::Taken},
    {Ask::Message, "127.0.0.1", 5080, Outcome::Taken},
    {Ask::Options, "127.0.0.1", 5080, Outcome::Answered},
    {Ask::TaggedOptions, "127.0.0.1", 5080, Outcome::Answered},
    {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
    {Ask::Stray, "192.0.2.77", 5060, Outcome::NoDialog},
    {Ask::StrayReInvite, "192.0.2.77", 5060, Outcome::NoDialog},
};

const FloodCase kFloodCases[] = {
    {"new calls from one address", {"198.51.100.70"}, {Ask::NewCall}, 2100, 1, Outcome::Busy,
     {
         {Ask::NewCall, "198.51.100.70", 5099, Outcome::Busy},
         {Ask::NewCall, "192.0.2.77", 5060, Outcome::Taken},
         {Ask::CancelOfIt, "198.51.100.70", 5099, Outcome::Taken},
         {Ask::InOurDialog, "198.51.100.70", 5099, Outcome::Taken},
         {Ask::ReInviteInOurDialog, "198.51.100.70", 5099, Outcome::Taken},
         {Ask::StrayReInvite, "198.51.100.70", 5099, Outcome::NoDialog},
         {Ask::Stray, "198.51.100.70", 5099, Outcome::NoDialog},
     }},
    {"MESSAGEs from one IPv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:a:b:c:d"},
     {Ask::Message}, 700, 1, Outcome::Busy,
     {
         {Ask::Message, "2001:db8:1:2:ffff:ffff:ffff:ffff", 5060, Outcome::Busy},
         {Ask::Message, "2001:db8:1:3::1", 5060, Outcome::Taken},
         {Ask::Message, "2001:db8:1:1:ffff:ffff:ffff:ffff", 5060, Outcome::Taken},
         {Ask::NewCall, "2001:db8:1:2::1", 5099, Outcome::Busy},
         {Ask::InOurDialog, "2001:db8:1:2::1", 5099, Outcome::Taken},
         {Ask::Options, "2001:db8:1:2::1", 5099, Outcome::Answered},
     }},
    // Behind a provider every request comes from its proxy: strays it relays
    // take no place, so its calls, new ones included, go on.
    {"stray BYEs relayed by the proxy", {"127.0.0.1"}, {Ask::Stray}, 2100, 0, Outcome::NoDialog, kProxyStrayProbes},
    {"stray re-INVITEs relayed by the proxy", {"127.0.0.1"}, {Ask::StrayReInvite}, 2100, 0, Outcome::NoDialog,
     kProxyStrayProbes},
    // Nor do OPTIONS, whose answer is fixed (RFC 3261 section 11.2).
    {"OPTIONS relayed by the proxy", {"127.0.0.1"}, {Ask::Options}, 2100, 0, Outcome::Answered, kProxyStrayProbes},
    {"OPTIONS with a To tag relayed by the proxy", {"127.0.0.1"}, {Ask::TaggedOptions}, 2100, 0, Outcome::Answered,
     kProxyStrayProbes},
    {"BYEs in one dialog of ours", {"198.51.100.90"}, {Ask::InOurDialog}, 2100, 1, Outcome::Busy, kDialogFloodProbes},
    {"UPDATEs in one dialog of ours", {"198.51.100.90"}, {Ask::UpdateInOurDialog}, 2100, 1, Outcome::Busy,
     kDialogFloodProbes},
    {"one host sending MESSAGEs and new calls", {"198.51.100.80"}, {Ask::Message, Ask::NewCall}, 600, 1,
     Outcome::Busy, kHostFloodProbes},
    {"two hosts sending MESSAGEs and new calls", {"198.51.100.80", "198.51.100.81"}, {Ask::Message, Ask::NewCall},
     600, 2, Outcome::Busy, kHostFloodProbes},
    {"three hosts sending MESSAGEs and new calls", {"198.51.100.80", "198.51.100.81", "198.51.100.82"},
     {Ask::Message, Ask::NewCall}, 600, 3, Outcome::Busy, kHostFloodProbes},
    {"one host sending MESSAGEs, then BYEs of our dialog under new From tags", {"198.51.100.80"}, {Ask::Message},
     600, 1, Outcome::Busy, kFromTagProbes},
    // Presence is on and every watcher accepted: one host makes its dialogs at will.
    {"one host's requests in hundreds of dialogs of ours", {"198.51.100.80"}, {Ask::WatcherRequest}, 2100, 1,
     Outcome::Busy, kWatcherFloodProbes, kMaxServerTransactionsPastSharePerSource},
};

// Floods of each kind, from one host or several: each source holds one share
// at most, whatever it asks, and 503 beyond; in-dialog requests of no dialog
// of ours take no place at all. The calls of others and our own calls' requests
// are taken still, even from the source that floods: a proxy carries them all.
TEST(ServerTransaction, FloodsTakeOnlyTheirShare) {
    for (const FloodCase& c : kFloodCases) {
        SCOPED_TRACE(c.name);
        FloodRig rig;
        for (std::size_t n = 0; n < c.rounds; ++n) {
            for (const char* address : c.floodFrom) {
                for (Ask kind : c.floodKinds) rig.ask(kind, target(TransportKind::UDP, address, 5099));
            }
        }
        const std::size_t sentCount = c.rounds * c.floodFrom.size() * c.floodKinds.size();
        const std::size_t taken = c.sharesFilled * kMaxServerTransactionsPerSource + c.takenPastShare;
        EXPECT_EQ(rig.seen.size(), taken);
        EXPECT_EQ(rig.layer->serverCount(), taken);
        EXPECT_EQ(rig.sendTimes({}, 503).size(), c.rest == Outcome::Busy ? sentCount - taken : 0);
        EXPECT_EQ(rig.sendTimes({}, 481).size(), c.rest == Outcome::NoDialog ? sentCount - taken : 0);
        EXPECT_EQ(rig.sendTimes({}, 200).size(), c.rest == Outcome::Answered ? sentCount - taken : 0);
        for (const char* address : c.floodFrom) {
            EXPECT_EQ(rig.layer->serverCountFrom(*SocketAddress::parse(address, 0)),
                      c.sharesFilled > 0 ? kMaxServerTransactionsPerSource + c.takenPastShare : 0)
                << address;
        }
        rig.expectProbes(c.probes);
    }
}

// The phone's server is 127.0.0.1; anyone else a stranger, or a peer when
// the phone has no servers.
Sender strangersAround(const SipTarget& source) {
    return source.address.ipString() == "127.0.0.1" ? Sender::OwnServer : Sender::Stranger;
}
Sender peersOnly(const SipTarget&) { return Sender::Peer; }

// A stranger's address of 200, each a source of its own.
const char* kStrangerAddresses[] = {"198.51.100.", "203.0.113."};
SipTarget stranger(std::size_t n) {
    return target(TransportKind::UDP, kStrangerAddresses[n % 2] + std::to_string(1 + n / 2 % 100), 5099);
}

struct StrangerFloodCase {
    const char* name;
    Sender (*senderOf)(const SipTarget&);
    // How many of the strangers' new calls the table takes.
    std::size_t taken;
    std::vector<Probe> probes;
};

// The last stranger's new call the flood below leaves in the table.
constexpr const char* kLastStrangerTaken = "203.0.113.50";

// Many strangers, each far within its share, send new calls that are never
// answered: while the phone has servers they fill the table but for the
// reserve, which keeps the servers' calls and their requests, and lets a
// stranger's call that was taken go on (its CANCEL, its dialog's few
// requests); a phone without servers lets anyone's new calls into it, as
// before.
TEST(ServerTransaction, ManyStrangersLeaveTheReserveToTheServers) {
    const std::size_t general = kMaxServerTransactions - kReservedServerTransactions;
    const StrangerFloodCase cases[] = {
        {"a phone with servers",
         strangersAround,
         general,
         {
             {Ask::NewCall, "198.51.100.250", 5060, Outcome::Busy},
             {Ask::CancelOfIt, kLastStrangerTaken, 5099, Outcome::Taken},
             {Ask::InOurDialog, "198.51.100.250", 5060, Outcome::Taken, kMaxServerTransactionsPerDialog},
             {Ask::ReInviteInOurDialog, "198.51.100.250", 5060, Outcome::Busy},
             {Ask::NewCall, "127.0.0.1", 5060, Outcome::Taken},
             {Ask::CancelOfIt, "127.0.0.1", 5060, Outcome::Taken},
             {Ask::InOurDialog, "127.0.0.1", 5060, Outcome::Taken},
             {Ask::ReInviteInOurDialog, "127.0.0.1", 5060, Outcome::Taken},
             {Ask::NewCall, "127.0.0.1", 5061, Outcome::Taken, 100},
             {Ask::Message, "127.0.0.1", 5060, Outcome::Busy},
         }},
        {"a phone without servers",
         peersOnly,
         kMaxServerTransactions,
         {
             {Ask::NewCall, "198.51.100.250", 5060, Outcome::Busy},
             {Ask::NewCall, "127.0.0.1", 5060, Outcome::Busy},
         }},
    };
    for (const StrangerFloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        FloodRig rig;
        rig.layer->senderOf = c.senderOf;
        for (std::size_t n = 0; n < kMaxServerTransactions; ++n) rig.ask(Ask::NewCall, stranger(n));
        EXPECT_EQ(rig.layer->serverCount(), c.taken);
        EXPECT_EQ(rig.sendTimes({}, 503).size(), kMaxServerTransactions - c.taken);
        rig.expectProbes(c.probes);
    }
}

// Past a stranger flood, a stranger's call goes on in the reserve only as a
// bounded few: a CANCEL only while its INVITE is unanswered, and the
// requests of all strangers' dialogs together no more than their part. That
// part comes back as their requests end: in a later sweep a stranger's call
// goes on in the reserve again.
TEST(ServerTransaction, StrangersCallsGoOnInTheReserveOnlyAsABoundedFew) {
    FloodRig rig;
    rig.layer->senderOf = strangersAround;
    for (std::size_t n = 0; n < kMaxServerTransactions; ++n) rig.ask(Ask::NewCall, stranger(n));
    ASSERT_EQ(rig.layer->serverCount(), kMaxServerTransactions - kReservedServerTransactions);
    const std::string refusedKey = rig.seen.back().key;
    ASSERT_TRUE(rig.layer->sendResponse(refusedKey, response(request("INVITE", rig.lastCall), 404)));
    const Probe probes[] = {
        {Ask::CancelOfIt, kLastStrangerTaken, 5099, Outcome::Busy},
        {Ask::WatcherRequest, "198.51.100.250", 5060, Outcome::Taken, kMaxStrangerReservedServerTransactions},
        {Ask::WatcherRequest, "198.51.100.251", 5060, Outcome::Busy},
        {Ask::InOurDialog, "198.51.100.250", 5060, Outcome::Busy},
        {Ask::WatcherRequest, "127.0.0.1", 5060, Outcome::Taken},
        {Ask::NewCall, "127.0.0.1", 5060, Outcome::Taken,
         kReservedServerTransactions - kMaxStrangerReservedServerTransactions - 1},
        {Ask::NewCall, "127.0.0.1", 5060, Outcome::Busy},
    };
    rig.expectProbes(probes);
    // The places strangers held in the reserve come back as their requests end.
    rig.loop.advanceTo(kServerAnswerBackstopMs);
    EXPECT_EQ(rig.layer->serverCount(), 0u);
    EXPECT_EQ(rig.ask(Ask::WatcherRequest, target(TransportKind::UDP, "198.51.100.252", 5060)), Outcome::Taken);
    std::string lastTaken;
    for (std::size_t n = 0; n < kMaxServerTransactions; ++n) {
        if (rig.ask(Ask::NewCall, stranger(n)) == Outcome::Taken) lastTaken = stranger(n).address.ipString();
    }
    ASSERT_EQ(rig.layer->serverCount(), kMaxServerTransactions - kReservedServerTransactions);
    const Probe later[] = {
        {Ask::CancelOfIt, lastTaken.c_str(), 5099, Outcome::Taken},
        {Ask::InOurDialog, "198.51.100.250", 5060, Outcome::Taken},
        {Ask::WatcherRequest, "198.51.100.250", 5060, Outcome::Taken, kMaxStrangerReservedServerTransactions - 2},
        {Ask::WatcherRequest, "198.51.100.251", 5060, Outcome::Busy},
    };
    rig.expectProbes(later);
}

// A sweep's refused INVITEs over UDP are answered again until Timer H as
// ever, but they end unacknowledged by the dozen a second: those ends are
// summed a line an interval, as the 503s are; a server's keeps its own line.
TEST(ServerTransaction, StrangersUnacknowledgedRefusalsAreSummedInTheLog) {
    test::LogCapture log("Transaction");
    ServerRig rig;
    rig.layer->senderOf = strangersAround;
    const auto refuse = [&](const SipTarget& from, const std::string& branch) {
        const auto invite = request("INVITE", branch);
        rig.layer->onMessage(invite, from);
        const std::string key = rig.seen.back().key;
        EXPECT_TRUE(rig.layer->sendResponse(key, response(invite, 404)));
        return key;
    };
    constexpr std::size_t kSweep = 50;
    for (std::size_t n = 0; n < kSweep; ++n) refuse(stranger(n), "z9hG4bKsweep" + std::to_string(n));
    const std::string serverKey = refuse(target(TransportKind::UDP, "127.0.0.1", 5060), "z9hG4bKserver");
    rig.loop.advanceTo(64 * SipTimers{}.t1 - 1);
    EXPECT_EQ(rig.sendTimes({}, 404).size(), 11 * (kSweep + 1));
    rig.loop.advanceTo(64 * SipTimers{}.t1 + 3 * kServerLimitWarningIntervalMs);
    std::vector<std::string> warned;
    for (const auto& line : log.lines()) {
        if (line.level == LogLevel::Warn && line.text.starts_with("no ACK received")) warned.push_back(line.text);
    }
    const std::string summed = "no ACK received for final responses to strangers' INVITEs: ";
    EXPECT_EQ(warned, (std::vector<std::string>{summed + "1", "no ACK received for final response " + serverKey,
                                                summed + std::to_string(kSweep - 1)}));
    EXPECT_EQ(rig.layer->serverCount(), 0u);
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
}

struct RefusedInviteCase {
    const char* name;
    TransportKind transport;
    Sender sender;
    // Whether the refused INVITE keeps its place until its ACK or Timer H.
    bool held;
    // A re-INVITE in a dialog of ours, not a new call.
    bool inDialog = false;
};

// A stranger's refused INVITE keeps its place only where its retransmissions
// can come: over UDP until its ACK or Timer H, re-answered meanwhile; over a
// stream not past its answer, its ACK then going up as matching nothing.
// The servers' and peers' keep it until the ACK as ever.
TEST(ServerTransaction, ARefusedStrangersInviteHoldsItsPlaceOnlyWhileItCanBeRetransmitted) {
    const RefusedInviteCase cases[] = {
        {"a stranger over UDP", TransportKind::UDP, Sender::Stranger, true},
        {"a stranger over TCP", TransportKind::TCP, Sender::Stranger, false},
        {"a server over TCP", TransportKind::TCP, Sender::OwnServer, true},
        {"a peer over TCP", TransportKind::TCP, Sender::Peer, true},
        {"a server over UDP", TransportKind::UDP, Sender::OwnServer, true},
        // Its ACK and a 2xx's in the dialog are told apart here only.
        {"a stranger's re-INVITE over TCP", TransportKind::TCP, Sender::Stranger, true, true},
    };
    for (const RefusedInviteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRig rig;
        rig.layer->senderOf = [&](const SipTarget&) { return c.sender; };
        rig.layer->knownDialog = [](const SipMessage&) { return true; };
        const auto from = target(c.transport, "198.51.100.7", 5099, c.transport == TransportKind::UDP ? 0 : 4);
        auto invite = request("INVITE", "z9hG4bKrefused");
        if (c.inDialog) invite.setHeader("To", "<sip:bob@192.0.2.9>;tag=totag9");
        rig.layer->onMessage(invite, from);
        const std::string key = rig.seen.at(0).key;
        ASSERT_TRUE(rig.layer->sendResponse(key, response(invite, 180)));
        EXPECT_EQ(rig.layer->serverCount(), 1u);
        ASSERT_TRUE(rig.layer->sendResponse(key, response(invite, 486)));
        EXPECT_EQ(rig.layer->serverCount(), c.held ? 1u : 0u);
        EXPECT_EQ(rig.layer->serverCountFrom(from.address), c.held ? 1u : 0u);

        // A copy of the INVITE gets the same answer while held.
        rig.layer->onMessage(invite, from);
        if (c.held) {
            EXPECT_EQ(rig.seen.size(), 1u);
            ASSERT_EQ(rig.sendTimes({}, 486).size(), 2u);
            EXPECT_EQ(toTag(rig.sent.back().message), "totag9");
        } else {
            EXPECT_EQ(rig.seen.size(), 2u);
        }
        rig.loop.advanceTo(64 * SipTimers{}.t1 - 1);
        EXPECT_EQ(rig.layer->serverCount(), 1u);
        if (!c.held) {
            // The copy started a transaction of its own; its user lets it go.
            ASSERT_TRUE(rig.layer->sendResponse(rig.seen.back().key, response(invite, 486)));
            EXPECT_EQ(rig.layer->serverCount(), 0u);
        }
        const std::size_t seenBefore = rig.seen.size();
        auto ack = request("ACK", "z9hG4bKrefused");
        ack.setHeader("To", "<sip:bob@192.0.2.9>;tag=totag9");
        rig.layer->onMessage(ack, from);
        ASSERT_EQ(rig.seen.size(), seenBefore + (c.held ? 0 : 1));
        if (!c.held) EXPECT_EQ(rig.seen.back().key, "");
        rig.loop.advanceTo(64 * SipTimers{}.t1 + SipTimers{}.t4);
        EXPECT_EQ(rig.layer->serverCount(), 0u);
        EXPECT_EQ(rig.layer->serverBytes(), 0u);
    }
}

// What the user answers without state goes out for each copy of the request,
// where its Via says, under one To tag per request (RFC 3261 section 8.2.7),
// and nothing of it is kept; what it declines goes up as ever.
TEST(ServerTransaction, AStatelessAnswerGoesOutForEachCopyAndHoldsNoPlace) {
    const auto answering = [](ServerRig& rig) {
        rig.layer->statelessAnswer = [](const SipMessage& m, const std::string& toTag) -> std::optional<SipMessage> {
            if (m.method != "OPTIONS") return std::nullopt;
            return SipMessage::createResponse(m, 200, std::string(), toTag);
        };
    };
    ServerRig rig;
    answering(rig);
    const auto source = target(TransportKind::UDP, "198.51.100.7", 6000);
    const auto options = [](const std::string& branch, const char* toTag) {
        auto m = request("OPTIONS", branch);
        m.setHeader("Via", "SIP/2.0/UDP 203.0.113.5:5080;branch=" + branch + ";received=198.51.100.7;rport=6002");
        if (toTag) m.setHeader("To", std::string("<sip:bob@192.0.2.9>;tag=") + toTag);
        return m;
    };
    for (int copy = 0; copy < 2; ++copy) rig.layer->onMessage(options("z9hG4bKfixed1", nullptr), source);
    rig.layer->onMessage(options("z9hG4bKfixed2", nullptr), source);
    rig.layer->onMessage(options("rfc2543-fixed", nullptr), source);
    rig.layer->onMessage(options("z9hG4bKfixed3", "given7"), source);
    EXPECT_TRUE(rig.seen.empty());
    EXPECT_EQ(rig.layer->serverCount(), 0u);
    EXPECT_EQ(rig.layer->serverBytes(), 0u);
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    ASSERT_EQ(rig.sendTimes({}, 200).size(), 5u);
    for (const auto& sent : rig.sent) {
        EXPECT_EQ(sent.target.address, *SocketAddress::parse("198.51.100.7", 6002));
    }
    const std::string tag = toTag(rig.sent[0].message).value_or("");
    EXPECT_EQ(tag.size(), 10u);
    EXPECT_EQ(toTag(rig.sent[1].message), tag);
    EXPECT_NE(toTag(rig.sent[2].message), tag);
    EXPECT_NE(toTag(rig.sent[3].message), tag);
    EXPECT_EQ(toTag(rig.sent[4].message), "given7");
    // Another layer's tags are not these.
    ServerRig other;
    answering(other);
    other.layer->onMessage(options("z9hG4bKfixed1", nullptr), source);
    ASSERT_EQ(other.sent.size(), 1u);
    EXPECT_NE(toTag(other.sent[0].message), tag);

    rig.layer->onMessage(request("MESSAGE", "z9hG4bKfixed4"), source);
    EXPECT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.layer->serverCount(), 1u);
}

// A request whose kept part was blown up on purpose: a 60 KB From.
SipMessage fatRequest(const std::string& method, std::size_t n) {
    auto m = request(method, "z9hG4bKfat" + std::to_string(n));
    m.setHeader("From", "<sip:alice@192.0.2.1>;tag=fromtag1;pad=" + std::string(60000, 'p'));
    return m;
}

TEST(ServerTransaction, LiveTransactionsAreCappedInBytes) {
    ServerRig rig;
    const auto fat = [](std::size_t n) { return fatRequest("OPTIONS", n); };
    // One sender reaches its share of the bytes first.
    const auto one = target(TransportKind::UDP, "198.51.100.9");
    std::size_t accepted = 0;
    while (rig.sent.empty() && accepted < kMaxServerTransactions) {
        rig.layer->onMessage(fat(accepted), one);
        if (rig.sent.empty()) ++accepted;
    }
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].message.statusCode, 503);
    EXPECT_EQ(rig.layer->serverCountFrom(one.address), accepted);
    EXPECT_LE(rig.layer->serverBytes(), kMaxServerTransactionBytesPerSource);
    EXPECT_GT(rig.layer->serverBytes() + 2 * 60000, kMaxServerTransactionBytesPerSource);

    // Eight senders together reach the cap on the whole table.
    rig.sent.clear();
    for (std::size_t n = 0; rig.sent.empty() && n < kMaxServerTransactions; ++n) {
        rig.layer->onMessage(fat(kMaxServerTransactions + n),
                             target(TransportKind::UDP, "192.0.2." + std::to_string(10 + n % 8)));
        if (rig.sent.empty()) ++accepted;
    }
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].message.statusCode, 503);
    EXPECT_EQ(rig.layer->serverCount(), accepted);
    EXPECT_EQ(rig.seen.size(), accepted);
    EXPECT_LE(rig.layer->serverBytes(), kMaxServerTransactionBytes);
    EXPECT_GT(rig.layer->serverBytes() + 2 * 60000, kMaxServerTransactionBytes);
    EXPECT_LT(accepted, kMaxServerTransactions);
}

// Past its source's share a dialog of ours holds a few places, however big
// its requests, not what is left of the table; a place it gives back is its
// own again.
TEST(ServerTransaction, PastTheShareADialogHoldsAFewPlaces) {
    ServerRig rig;
    rig.layer->knownDialog = [](const SipMessage& m) { return m.callId() == "ours"; };
    const auto one = target(TransportKind::UDP, "198.51.100.9");
    std::size_t requests = 0;
    // How many of these the sender gets taken before the first 503.
    const auto takenUntilRefused = [&](const std::string& method, const std::string& callId) {
        const std::size_t seenBefore = rig.seen.size();
        rig.sent.clear();
        for (std::size_t n = 0; rig.sent.empty() && n < kMaxServerTransactions; ++n) {
            auto m = fatRequest(method, requests++);
            m.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
            m.setHeader("Call-ID", callId);
            rig.layer->onMessage(m, one);
        }
        EXPECT_EQ(rig.sent.size(), 1u);
        EXPECT_EQ(rig.sendTimes({}, 503).size(), 1u);
        return rig.seen.size() - seenBefore;
    };
    // OPTIONS fill the sender's share of the bytes ...
    EXPECT_GT(takenUntilRefused("OPTIONS", "another"), 0u);
    const std::size_t shareBytes = rig.layer->serverBytes();
    EXPECT_LE(shareBytes, kMaxServerTransactionBytesPerSource);
    // ... and BYEs of our dialog get a few places more.
    EXPECT_EQ(takenUntilRefused("BYE", "ours"), kMaxServerTransactionsPerDialog);
    EXPECT_LE(rig.layer->serverBytes(), shareBytes + kMaxServerTransactionsPerDialog * 65536);

    ASSERT_TRUE(rig.layer->sendResponse(rig.seen.back().key, response(rig.seen.back().request, 200)));
    rig.loop.advanceBy(64 * SipTimers{}.t1); // Timer J
    EXPECT_EQ(takenUntilRefused("BYE", "ours"), 1u);
}

// A proxy under steady load always holds a transaction of its share, so its
// count never falls to 0: each place past the share that one of our dialogs
// took must come back when that transaction ends, or over its lifetime the
// proxy's BYEs, re-INVITEs and UPDATEs for our calls get 503 for good.
TEST(ServerTransaction, PlacesPastTheShareComeBackWhenTheirTransactionsEnd) {
    ServerRig rig;
    rig.layer->knownDialog = [](const SipMessage& m) { return m.callId() == "ours"; };
    const char* proxy = "198.51.100.9";
    for (std::size_t n = 0; n < kMaxServerTransactionsPerSource; ++n)
        rig.layer->onMessage(request("MESSAGE", "z9hG4bKload" + std::to_string(n)), target(TransportKind::UDP, proxy));
    ASSERT_EQ(rig.layer->serverCountFrom(*SocketAddress::parse(proxy, 0)), kMaxServerTransactionsPerSource);
    ASSERT_TRUE(rig.sent.empty());

    // Over TCP an answered request ends at once (Timer J is 0), so the share
    // stays full while the dialog's requests come and go.
    const char* methods[] = {"BYE", "INVITE", "UPDATE"};
    for (std::size_t n = 0; n < 3 * kMaxServerTransactionsPastSharePerSource; ++n) {
        SCOPED_TRACE(n);
        const std::string method = methods[n % 3];
        auto m = request(method, "z9hG4bKpast" + std::to_string(n), static_cast<std::uint32_t>(n + 2));
        m.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
        m.setHeader("Call-ID", "ours");
        const std::size_t seenBefore = rig.seen.size();
        rig.layer->onMessage(m, target(TransportKind::TCP, proxy, 5060, 7));
        ASSERT_EQ(rig.seen.size(), seenBefore + 1);
        ASSERT_TRUE(rig.layer->sendResponse(rig.seen.back().key, response(m, method == "INVITE" ? 488 : 200)));
        if (method == "INVITE") {
            auto ack = request("ACK", "z9hG4bKpast" + std::to_string(n), static_cast<std::uint32_t>(n + 2));
            ack.setHeader("To", "<sip:bob@192.0.2.9>;tag=ourtag");
            ack.setHeader("Call-ID", "ours");
            rig.layer->onMessage(ack, target(TransportKind::TCP, proxy, 5060, 7));
        }
        rig.loop.advanceBy(1);
        ASSERT_EQ(rig.layer->serverCountFrom(*SocketAddress::parse(proxy, 0)), kMaxServerTransactionsPerSource);
    }
    EXPECT_TRUE(rig.sendTimes({}, 503).empty());
}

TEST(ServerTransaction, HandlerMayAnswerAtOnce) {
    ServerRig rig;
    rig.layer->requestHandler = [&](const SipMessage& r, const SipTarget&, const std::string& key) {
        EXPECT_TRUE(rig.layer->sendResponse(key, response(r, 200)));
    };
    const auto options = request("OPTIONS", "z9hG4bKs16");
    rig.layer->onMessage(options, target(TransportKind::UDP));
    rig.layer->onMessage(options, target(TransportKind::UDP));
    EXPECT_EQ(rig.sendTimes({}, 200).size(), 2u);
}

}  // namespace server_transaction_test
} // namespace
} // namespace qvsip
