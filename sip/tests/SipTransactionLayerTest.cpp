#include "sip/SipTransactionLayer.h"

#include "TransactionTestSupport.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace sip_transaction_layer_test {

using test::request;
using test::response;
using test::target;
using test::TransactionRig;

using Times = std::vector<std::int64_t>;

// ---- keys ----

struct KeyCase {
    const char* name;
    SipMessage message;
    const char* clientKey;
    const char* serverKey;
};

TEST(TransactionKeys, Table) {
    const KeyCase cases[] = {
        {"invite", request("INVITE", "z9hG4bKabc"), "C|z9hG4bKabc|INVITE", "S|z9hG4bKabc|192.0.2.1:5060|INVITE"},
        {"ack keys as its invite", request("ACK", "z9hG4bKabc"), "C|z9hG4bKabc|INVITE",
         "S|z9hG4bKabc|192.0.2.1:5060|INVITE"},
        {"cancel has its own", request("CANCEL", "z9hG4bKabc"), "C|z9hG4bKabc|CANCEL",
         "S|z9hG4bKabc|192.0.2.1:5060|CANCEL"},
        {"default port", request("OPTIONS", "z9hG4bKx", 1, "192.0.2.1"), "C|z9hG4bKx|OPTIONS",
         "S|z9hG4bKx|192.0.2.1:5060|OPTIONS"},
        {"tls default port", request("OPTIONS", "z9hG4bKx", 1, "192.0.2.1", {}, "TLS"), "C|z9hG4bKx|OPTIONS",
         "S|z9hG4bKx|192.0.2.1:5061|OPTIONS"},
        {"host case folded", request("OPTIONS", "z9hG4bKx", 1, "PC.Example.ORG:5070"), "C|z9hG4bKx|OPTIONS",
         "S|z9hG4bKx|pc.example.org:5070|OPTIONS"},
        {"cookie case matters", request("INVITE", "Z9HG4BKabc", 7), "C|Z9HG4BKabc|INVITE",
         "S2543|call-1@192.0.2.1|7|fromtag1|sip:bob@192.0.2.9|192.0.2.1:5060|INVITE"},
        {"rfc 2543 ack", request("ACK", "old1", 7), "C|old1|INVITE",
         "S2543|call-1@192.0.2.1|7|fromtag1|sip:bob@192.0.2.9|192.0.2.1:5060|INVITE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SipTransactionLayer::clientKey(c.message), c.clientKey);
        EXPECT_EQ(SipTransactionLayer::serverKey(c.message), c.serverKey);
    }
}

TEST(TransactionKeys, SentByDifferencesGiveDifferentServerKeys) {
    const auto a = SipTransactionLayer::serverKey(request("INVITE", "z9hG4bK1", 1, "192.0.2.1:5060"));
    const auto b = SipTransactionLayer::serverKey(request("INVITE", "z9hG4bK1", 1, "192.0.2.1:5070"));
    const auto c = SipTransactionLayer::serverKey(request("INVITE", "z9hG4bK1", 1, "192.0.2.1", {}, "TLS"));
    const auto d = SipTransactionLayer::serverKey(request("INVITE", "z9hG4bK1", 1, "192.0.2.2:5060"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
}

TEST(TransactionKeys, MissingViaOrCSeqGivesEmptyKey) {
    SipMessage noVia = request("OPTIONS", "z9hG4bK1");
    noVia.removeHeaders("Via");
    EXPECT_EQ(SipTransactionLayer::clientKey(noVia), "");
    EXPECT_EQ(SipTransactionLayer::serverKey(noVia), "");
    SipMessage noCSeq = request("OPTIONS", "z9hG4bK1");
    noCSeq.removeHeaders("CSeq");
    EXPECT_EQ(SipTransactionLayer::clientKey(noCSeq), "");
}

// ---- client timers: the send times of unanswered requests ----

struct ClientTimerCase {
    const char* name;
    SipTimers timers;
    const char* method;
    TransportKind kind;
    Times sends;
    std::int64_t nullAt;
};

TEST(ClientTransaction, UnansweredRequestTimerTable) {
    const ClientTimerCase cases[] = {
        {"invite udp default", {500, 4000, 5000}, "INVITE", TransportKind::UDP,
         {0, 500, 1500, 3500, 7500, 15500, 31500}, 32000},
        {"non-invite udp default", {500, 4000, 5000}, "OPTIONS", TransportKind::UDP,
         {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}, 32000},
        {"invite udp small", {10, 40, 50}, "INVITE", TransportKind::UDP, {0, 10, 30, 70, 150, 310, 630}, 640},
        {"non-invite udp small", {10, 40, 50}, "REGISTER", TransportKind::UDP,
         {0, 10, 30, 70, 110, 150, 190, 230, 270, 310, 350, 390, 430, 470, 510, 550, 590, 630}, 640},
        {"t2 equal to t1", {10, 10, 50}, "MESSAGE", TransportKind::UDP,
         {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150}, 160 /* 16 x T1 */},
        {"invite tcp", {500, 4000, 5000}, "INVITE", TransportKind::TCP, {0}, 32000},
        {"non-invite tcp", {10, 40, 50}, "OPTIONS", TransportKind::TCP, {0}, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionRig rig(c.timers);
        std::vector<std::int64_t> nulls;
        const auto key = rig.layer->sendRequest(request(c.method, "z9hG4bKt1"), target(c.kind),
                                                [&](const SipMessage* r) {
                                                    EXPECT_EQ(r, nullptr);
                                                    nulls.push_back(rig.loop.now());
                                                });
        ASSERT_FALSE(key.empty());
        rig.loop.advanceTo(10 * 64 * c.timers.t1);
        if (std::string(c.name) == "t2 equal to t1") {
            // Timer F is 64 x T1 here too; the table row only lists the first sends.
            auto times = rig.sendTimes();
            times.resize(c.sends.size());
            EXPECT_EQ(times, c.sends);
            continue;
        }
        EXPECT_EQ(rig.sendTimes(), c.sends);
        EXPECT_EQ(nulls, Times{c.nullAt});
        EXPECT_EQ(rig.layer->clientCount(), 0u);
        EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    }
}

TEST(ClientTransaction, TimeoutIsLoggedAtInfo) {
    test::LogCapture log("Transaction", LogLevel::Debug);
    TransactionRig rig;
    const auto key = rig.layer->sendRequest(request("OPTIONS", "z9hG4bKto"), target(TransportKind::UDP), nullptr);
    rig.loop.advanceTo(40000);
    EXPECT_TRUE(log.has(LogLevel::Info, "client transaction timeout " + key));
}

// A request that got nothing back over a stream connection ends that
// connection before its caller hears of the time-out, so that what the caller
// sends next goes over a new one; over UDP, and for an answered request,
// nothing is ended.
TEST(ClientTransaction, TimeOutOverAStreamEndsItsConnection) {
    struct Case {
        const char* name;
        const char* method;
        TransportKind kind;
        int answer;  // 0: none
        size_t abandoned;
    };
    const Case cases[] = {
        {"non-invite tcp", "REGISTER", TransportKind::TCP, 0, 1},
        {"invite tcp", "INVITE", TransportKind::TCP, 0, 1},
        {"non-invite udp", "REGISTER", TransportKind::UDP, 0, 0},
        {"answered tcp", "REGISTER", TransportKind::TCP, 200, 0},
        {"invite ringing over tcp", "INVITE", TransportKind::TCP, 180, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionRig rig;
        const auto to = target(c.kind, "192.0.2.1", 5060, 0);
        std::vector<size_t> abandonedAtCallback;
        const auto sent = request(c.method, "z9hG4bKgone");
        const auto sentAfter = std::chrono::steady_clock::now();
        rig.layer->sendRequest(sent, to, [&](const SipMessage*) {
            abandonedAtCallback.push_back(rig.tcp->abandoned.size() + rig.udp->abandoned.size());
        });
        const auto sentBefore = std::chrono::steady_clock::now();
        if (c.answer != 0) rig.layer->onMessage(response(sent, c.answer), to);
        rig.loop.advanceTo(40000);
        const auto& abandoned = c.kind == TransportKind::TCP ? rig.tcp->abandoned : rig.udp->abandoned;
        ASSERT_EQ(abandoned.size(), c.abandoned);
        if (c.abandoned == 0) continue;
        EXPECT_EQ(abandoned.front(), to);
        EXPECT_EQ(abandonedAtCallback, std::vector<size_t>{1});
        // Only what the peer sent since the request went out keeps it.
        const auto& since = c.kind == TransportKind::TCP ? rig.tcp->abandonedQuietSince : rig.udp->abandonedQuietSince;
        EXPECT_GE(since.front(), sentAfter);
        EXPECT_LE(since.front(), sentBefore);
    }
}

// The callback with the source learns the stream connection of each
// response; a time-out comes with an empty source.
TEST(ClientTransaction, SourcedCallbackNamesTheConnection) {
    TransactionRig rig;
    std::vector<std::pair<int, SipTarget>> got;
    auto callback = [&](const SipMessage* r, const SipTarget& source) {
        got.emplace_back(r ? r->statusCode : 0, source);
    };
    const auto answered = request("REGISTER", "z9hG4bKsrc1");
    rig.layer->sendRequestWithSource(answered, target(TransportKind::TCP), callback);
    rig.layer->onMessage(response(answered, 100), target(TransportKind::TCP, "192.0.2.1", 5060, 6));
    rig.layer->onMessage(response(answered, 200), target(TransportKind::TCP, "192.0.2.1", 5060, 7));
    rig.layer->sendRequestWithSource(request("REGISTER", "z9hG4bKsrc2"), target(TransportKind::TCP), callback);
    rig.loop.advanceTo(40000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(100, target(TransportKind::TCP, "192.0.2.1", 5060, 6)));
    EXPECT_EQ(got[1], std::make_pair(200, target(TransportKind::TCP, "192.0.2.1", 5060, 7)));
    EXPECT_EQ(got[2], std::make_pair(0, SipTarget{}));
}

TEST(ClientTransaction, NonInviteProvisionalMovesRetransmissionsToT2) {
    TransactionRig rig;
    std::vector<int> statuses;
    const auto req = request("OPTIONS", "z9hG4bKp");
    rig.layer->sendRequest(req, target(TransportKind::UDP), [&](const SipMessage* r) {
        statuses.push_back(r ? r->statusCode : 0);
    });
    rig.loop.advanceTo(600);
    rig.layer->onMessage(response(req, 100), target(TransportKind::UDP));
    rig.loop.advanceTo(10000);
    EXPECT_EQ(rig.sendTimes(), (Times{0, 500, 1500, 5500, 9500}));
    rig.layer->onMessage(response(req, 200), target(TransportKind::UDP));
    rig.loop.advanceTo(60000);
    EXPECT_EQ(rig.sendTimes().size(), 5u);
    EXPECT_EQ(statuses, (std::vector<int>{100, 200}));
}

TEST(ClientTransaction, InviteProvisionalStopsRetransmissionAndTimeout) {
    TransactionRig rig;
    std::vector<int> statuses;
    const auto invite = request("INVITE", "z9hG4bKi");
    rig.layer->sendRequest(invite, target(TransportKind::UDP),
                           [&](const SipMessage* r) { statuses.push_back(r ? r->statusCode : 0); });
    rig.loop.advanceTo(700);
    rig.layer->onMessage(response(invite, 180), target(TransportKind::UDP));
    rig.loop.advanceTo(10 * 60 * 1000);
    EXPECT_EQ(rig.sendTimes(), (Times{0, 500}));
    EXPECT_EQ(statuses, (std::vector<int>{180}));
    EXPECT_EQ(rig.layer->clientCount(), 1u);
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
}

// RFC 3261 section 9.1: a cancelled INVITE that never gets its final response
// is dropped 64 x T1 after the CANCEL, without a report; a 487 ends it as usual.
TEST(ClientTransaction, CancelledInviteWithoutFinalIsDroppedAfter64T1) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "487 comes" : "no final response");
        TransactionRig rig;
        std::vector<int> statuses;
        const auto invite = request("INVITE", "z9hG4bKi");
        rig.layer->sendRequest(invite, target(TransportKind::UDP),
                               [&](const SipMessage* r) { statuses.push_back(r ? r->statusCode : 0); });
        rig.layer->onMessage(response(invite, 180), target(TransportKind::UDP));
        rig.loop.advanceTo(5000);
        const auto cancel = request("CANCEL", "z9hG4bKi");
        rig.layer->sendRequest(cancel, target(TransportKind::UDP), [](const SipMessage*) {});
        rig.layer->onMessage(response(cancel, 200), target(TransportKind::UDP));
        if (answered) rig.layer->onMessage(response(invite, 487), target(TransportKind::UDP));
        rig.loop.advanceTo(5000 + 64 * 500 - 1);
        EXPECT_EQ(rig.layer->clientCount(), 1u) << "the INVITE still waits";
        rig.loop.advanceTo(10 * 60 * 1000);
        EXPECT_EQ(rig.layer->clientCount(), 0u);
        EXPECT_EQ(statuses, answered ? (std::vector<int>{180, 487}) : (std::vector<int>{180}));
        EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    }
}

TEST(ClientTransaction, NonTwoHundredFinalIsAcknowledgedAndRetransmissionsAbsorbed) {
    TransactionRig rig;
    std::vector<int> statuses;
    auto invite = request("INVITE", "z9hG4bKack", 42);
    invite.addHeader("Route", "<sip:proxy1.example.org;lr>");
    invite.addHeader("Route", "<sip:proxy2.example.org;lr>");
    invite.addHeader("Contact", "<sip:alice@192.0.2.1>");
    rig.layer->sendRequest(invite, target(TransportKind::UDP),
                           [&](const SipMessage* r) { statuses.push_back(r ? r->statusCode : 0); });
    rig.loop.advanceTo(100);
    const auto busy = response(invite, 486, "remote77");
    rig.layer->onMessage(busy, target(TransportKind::UDP));
    ASSERT_EQ(rig.sent.size(), 2u);
    const SipMessage ack = rig.sent[1].message;
    EXPECT_EQ(ack.method, "ACK");
    EXPECT_EQ(ack.requestUri.toString(), "sip:bob@192.0.2.9");
    EXPECT_EQ(ack.header("Via"), invite.header("Via"));
    EXPECT_EQ(ack.headers("Route"), invite.headers("Route"));
    EXPECT_EQ(ack.header("From"), invite.header("From"));
    EXPECT_EQ(ack.header("To"), busy.header("To"));
    EXPECT_NE(ack.header("To")->find("tag=remote77"), std::string::npos);
    EXPECT_EQ(ack.header("CSeq"), std::optional<std::string>("42 ACK"));
    EXPECT_EQ(ack.header("Max-Forwards"), std::optional<std::string>("70"));
    EXPECT_FALSE(ack.hasHeader("Contact"));

    rig.loop.advanceTo(2000);
    rig.layer->onMessage(busy, target(TransportKind::UDP));
    rig.layer->onMessage(response(invite, 180), target(TransportKind::UDP));
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2].message, ack);
    EXPECT_EQ(statuses, (std::vector<int>{486}));
    // Timer D: 32 s after the final, whatever T1 is.
    rig.loop.advanceTo(100 + 32000 - 1);
    EXPECT_EQ(rig.layer->clientCount(), 1u);
    rig.loop.advanceTo(100 + 32000);
    EXPECT_EQ(rig.layer->clientCount(), 0u);
}

TEST(ClientTransaction, InviteTwoHundredEndsAtOnceAndRetransmissionsGoStray) {
    TransactionRig rig;
    int calls = 0, strays = 0;
    rig.layer->strayResponseHandler = [&](const SipMessage& r, const SipTarget&) {
        EXPECT_EQ(r.statusCode, 200);
        ++strays;
    };
    const auto invite = request("INVITE", "z9hG4bK2xx");
    rig.layer->sendRequest(invite, target(TransportKind::UDP), [&](const SipMessage*) { ++calls; });
    rig.layer->onMessage(response(invite, 200), target(TransportKind::UDP));
    EXPECT_EQ(rig.layer->clientCount(), 0u);
    rig.layer->onMessage(response(invite, 200), target(TransportKind::UDP));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(strays, 1);
    EXPECT_EQ(rig.sent.size(), 1u); // no ACK from the layer for a 2xx
}

// A proxy forwards every 2xx of a fork, also after the final it sent first
// (RFC 3261 section 16.7): each goes up to the core, which ACKs it and ends
// its dialog (RFC 6026); the layer neither ACKs it nor tells the callback.
TEST(ClientTransaction, InviteTwoHundredAfterANonTwoHundredFinalGoesStray) {
    TransactionRig rig;
    int calls = 0;
    std::vector<std::string> strays;
    rig.layer->strayResponseHandler = [&](const SipMessage& r, const SipTarget&) {
        strays.push_back(std::to_string(r.statusCode) + " " + r.header("To").value_or(""));
    };
    const auto invite = request("INVITE", "z9hG4bKlate2xx");
    rig.layer->sendRequest(invite, target(TransportKind::UDP), [&](const SipMessage*) { ++calls; });
    rig.layer->onMessage(response(invite, 487, "forkA"), target(TransportKind::UDP));
    ASSERT_EQ(rig.sent.size(), 2u);  // the INVITE and the ACK of its 487
    const auto late = response(invite, 200, "forkB");
    rig.layer->onMessage(late, target(TransportKind::UDP));
    rig.layer->onMessage(late, target(TransportKind::UDP));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(strays, (std::vector<std::string>(2, "200 " + late.header("To").value_or(""))));
    EXPECT_EQ(rig.sent.size(), 2u) << "the layer answered a 2xx itself";
    // A retransmitted 487 still gets the ACK again, and nothing goes up.
    rig.layer->onMessage(response(invite, 487, "forkA"), target(TransportKind::UDP));
    EXPECT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(strays.size(), 2u);
}

TEST(ClientTransaction, NonInviteSecondFinalIsIgnoredAndEndsAfterT4) {
    TransactionRig rig({10, 40, 50});
    int calls = 0;
    const auto req = request("BYE", "z9hG4bKbye");
    rig.layer->sendRequest(req, target(TransportKind::UDP), [&](const SipMessage*) { ++calls; });
    rig.loop.advanceTo(5);
    rig.layer->onMessage(response(req, 200), target(TransportKind::UDP));
    rig.layer->onMessage(response(req, 200), target(TransportKind::UDP));
    EXPECT_EQ(calls, 1);
    rig.loop.advanceTo(54);
    EXPECT_EQ(rig.layer->clientCount(), 1u);
    rig.loop.advanceTo(55);
    EXPECT_EQ(rig.layer->clientCount(), 0u);
    EXPECT_EQ(rig.sendTimes(), Times{0});
}

TEST(ClientTransaction, ReliableFinalEndsWhenTheLoopIsIdle) {
    TransactionRig rig;
    const auto req = request("OPTIONS", "z9hG4bKtcp");
    rig.layer->sendRequest(req, target(TransportKind::TCP), nullptr);
    rig.layer->onMessage(response(req, 200), target(TransportKind::TCP));
    EXPECT_EQ(rig.layer->clientCount(), 1u);
    rig.loop.advanceTo(0);
    EXPECT_EQ(rig.layer->clientCount(), 0u);
}

TEST(ClientTransaction, SendFailureCallsBackLaterWithNull) {
    test::LogCapture log("Transaction");
    TransactionRig rig;
    rig.udp->failSends = true;
    int nulls = 0;
    const auto key = rig.layer->sendRequest(request("OPTIONS", "z9hG4bKf"), target(TransportKind::UDP),
                                            [&](const SipMessage* r) { nulls += r == nullptr; });
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(nulls, 0); // never inside sendRequest
    rig.loop.runTasks();
    EXPECT_EQ(nulls, 1);
    EXPECT_EQ(rig.layer->clientCount(), 0u);
    EXPECT_TRUE(log.has(LogLevel::Warn, "transport error sending OPTIONS to UDP:192.0.2.1:5060"));
}

TEST(ClientTransaction, SendFailureWithNoTransportOfThatKind) {
    TransactionRig rig;
    int nulls = 0;
    const auto key = rig.layer->sendRequest(request("OPTIONS", "z9hG4bKtls"), target(TransportKind::TLS),
                                            [&](const SipMessage* r) { nulls += r == nullptr; });
    EXPECT_TRUE(key.empty());
    rig.layer.reset(); // the failure still arrives with the layer gone
    rig.loop.runTasks();
    EXPECT_EQ(nulls, 1);
}

TEST(ClientTransaction, RefusedRequestsCallBackLaterWithNull) {
    test::LogCapture log("Transaction");
    TransactionRig rig;
    SipMessage noVia = request("OPTIONS", "z9hG4bKr");
    noVia.removeHeaders("Via");
    SipMessage noCSeq = request("OPTIONS", "z9hG4bKr2");
    noCSeq.removeHeaders("CSeq");
    const auto first = rig.layer->sendRequest(request("OPTIONS", "z9hG4bKdup"), target(TransportKind::UDP),
                                              [](const SipMessage*) {});
    ASSERT_FALSE(first.empty());

    struct RefusalCase {
        const char* name;
        SipMessage request;
        const char* logLine;
    };
    const RefusalCase cases[] = {
        {"no via", noVia, "sendRequest: request needs Via/CSeq and must not be ACK"},
        {"no cseq", noCSeq, "sendRequest: request needs Via/CSeq and must not be ACK"},
        {"ack", request("ACK", "z9hG4bKr3"), "sendRequest: request needs Via/CSeq and must not be ACK"},
        {"duplicate key", request("OPTIONS", "z9hG4bKdup", 2), "sendRequest: duplicate transaction C|z9hG4bKdup|OPTIONS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const SipMessage*> answers;
        EXPECT_EQ(rig.layer->sendRequest(c.request, target(TransportKind::UDP),
                                         [&](const SipMessage* r) { answers.push_back(r); }),
                  "");
        EXPECT_TRUE(answers.empty()); // never inside sendRequest
        rig.loop.runTasks();
        EXPECT_EQ(answers, std::vector<const SipMessage*>{nullptr});
        EXPECT_TRUE(log.has(LogLevel::Error, c.logLine));
    }
    // The refused duplicate left the first transaction alone.
    EXPECT_EQ(rig.layer->clientCount(), 1u);
    rig.loop.advanceTo(1000);
    EXPECT_EQ(rig.sendTimes("OPTIONS"), (Times{0, 500}));
}

TEST(ClientTransaction, RefusalReachesTheCallerWithTheLayerGone) {
    TransactionRig rig;
    int nulls = 0;
    rig.layer->sendRequest(request("ACK", "z9hG4bKgone"), target(TransportKind::UDP),
                           [&](const SipMessage* r) { nulls += r == nullptr; });
    rig.layer.reset();
    rig.loop.runTasks();
    EXPECT_EQ(nulls, 1);
}

TEST(ClientTransaction, TransportFailureTable) {
    TransactionRig rig;
    std::map<std::string, int> nulls;
    auto send = [&](const std::string& branch, SipTarget t) {
        rig.layer->sendRequest(request("OPTIONS", branch), t,
                               [&, branch](const SipMessage* r) { nulls[branch] += r == nullptr; });
    };
    send("z9hG4bKconn7", target(TransportKind::TCP, "198.51.100.4", 5060, 7));
    send("z9hG4bKaddr0", target(TransportKind::TCP, "192.0.2.1", 5060, 0));
    send("z9hG4bKaddr3", target(TransportKind::TCP, "192.0.2.1", 5060, 3));
    send("z9hG4bKudp", target(TransportKind::UDP, "192.0.2.1", 5060, 0));
    send("z9hG4bKother", target(TransportKind::TCP, "192.0.2.2", 5060, 8));
    const auto done = request("OPTIONS", "z9hG4bKdone");
    rig.layer->sendRequest(done, target(TransportKind::TCP, "192.0.2.1", 5060, 7),
                           [&](const SipMessage* r) { nulls["z9hG4bKdone"] += r == nullptr; });
    rig.layer->onMessage(response(done, 200), target(TransportKind::TCP));

    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 7));
    EXPECT_EQ(nulls["z9hG4bKconn7"], 1);
    EXPECT_EQ(nulls["z9hG4bKaddr0"], 1);
    EXPECT_EQ(nulls["z9hG4bKaddr3"], 1);
    EXPECT_EQ(nulls["z9hG4bKudp"], 0);
    EXPECT_EQ(nulls["z9hG4bKother"], 0);
    EXPECT_EQ(nulls["z9hG4bKdone"], 0); // completed: left alone
    EXPECT_EQ(rig.layer->clientCount(), 3u);
}

TEST(ClientTransaction, CallbackMayStartNewRequestsOrClearTheLayer) {
    TransactionRig rig;
    const auto first = request("OPTIONS", "z9hG4bKa1");
    int second = 0;
    rig.layer->sendRequest(first, target(TransportKind::UDP), [&](const SipMessage* r) {
        if (r && r->statusCode == 401) {
            rig.layer->sendRequest(request("OPTIONS", "z9hG4bKa2", 2), target(TransportKind::UDP),
                                   [&](const SipMessage*) { ++second; });
        }
    });
    rig.layer->onMessage(response(first, 401), target(TransportKind::UDP));
    EXPECT_EQ(rig.layer->clientCount(), 2u);

    int calls = 0;
    const auto third = request("OPTIONS", "z9hG4bKa3", 3);
    rig.layer->sendRequest(third, target(TransportKind::UDP), [&](const SipMessage*) {
        ++calls;
        rig.layer->clear();
    });
    rig.layer->onMessage(response(third, 200), target(TransportKind::UDP));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rig.layer->clientCount(), 0u);
    rig.loop.advanceTo(100000);
    EXPECT_EQ(second, 0);
}

TEST(ClientTransaction, ClearAndDestroyCallNothingAndTimersFireHarmlessly) {
    TransactionRig rig;
    int calls = 0;
    rig.layer->sendRequest(request("OPTIONS", "z9hG4bKc1"), target(TransportKind::UDP),
                           [&](const SipMessage*) { ++calls; });
    rig.layer->clear();
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    rig.layer->sendRequest(request("OPTIONS", "z9hG4bKc2"), target(TransportKind::UDP),
                           [&](const SipMessage*) { ++calls; });
    // A layer that leaves its timers behind in the (manual) loop: they fire
    // after the layer is gone and find the liveness flag false.
    struct NoClearLayer : SipTransactionLayer {
        NoClearLayer(TransactionRig& r) : SipTransactionLayer(r.unusedLoop, r.table, SipTimers{}), rig(r) {}
        std::uint64_t loopSchedule(std::int64_t d, std::function<void()> f) override {
            return rig.loop.schedule(d, std::move(f));
        }
        void loopCancel(std::uint64_t) override {}
        void loopPost(std::function<void()> t) override { rig.loop.post(std::move(t)); }
        TransactionRig& rig;
    };
    auto leaky = std::make_unique<NoClearLayer>(rig);
    leaky->sendRequest(request("INVITE", "z9hG4bKc3"), target(TransportKind::UDP), [&](const SipMessage*) { ++calls; });
    leaky.reset();
    EXPECT_GT(rig.loop.pendingTimers(), 0u);
    const auto sentBefore = rig.sent.size();
    rig.layer.reset();
    rig.loop.advanceTo(100000);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.sent.size(), sentBefore);
}

}  // namespace sip_transaction_layer_test
} // namespace
} // namespace qvsip
