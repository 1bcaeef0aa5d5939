#include "sip/TransportBySize.h"

#include "TransactionTestSupport.h"
#include "foundation/SipParam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace transport_by_size_test {

using test::request;
using test::response;
using test::target;
using test::TransactionRig;

constexpr std::uint16_t kUdpPort = 5070;
constexpr std::uint16_t kTcpPort = 5072;

// The request grown with a body until its wire form is exactly `bytes` long.
SipMessage sized(SipMessage message, std::size_t bytes) {
    message.setBody(std::string(), "text/plain");
    const std::size_t bare = message.toString().size();
    std::string body(bytes > bare ? bytes - bare : 0, 'x');
    message.setBody(body, "text/plain");
    // Content-Length grows by the digits of the body's length.
    while (message.toString().size() > bytes && !body.empty()) {
        body.pop_back();
        message.setBody(body, "text/plain");
    }
    return message;
}

SipMessage ours(const std::string& method, const std::string& branch, std::size_t bytes, bool inDialog = false) {
    SipMessage message = request(method, branch, 1, "192.0.2.7:" + std::to_string(kUdpPort));
    if (inDialog) {
        message.setHeader("To", "<sip:bob@192.0.2.9>;tag=peer42");
        message.setHeader("Route", "<sip:192.0.2.1;lr>");
    }
    return sized(message, bytes);
}

struct Rig : TransactionRig {
    Rig() {
        udp->local = *SocketAddress::parse("192.0.2.7", kUdpPort);
        tcp->local = *SocketAddress::parse("192.0.2.7", kTcpPort);
    }
    // What each send said: "UDP>UDP" is a UDP send whose top Via says UDP.
    std::vector<std::string> ways(const std::string& method = {}) const {
        std::vector<std::string> out;
        for (const auto& s : sent) {
            if (!method.empty() && s.message.method != method) continue;
            const auto via = s.message.topVia();
            out.push_back(std::string(toString(s.target.transport)) + ">" + (via ? via->transport : "?"));
        }
        return out;
    }
};

enum class Refusal { None, AtOnce, Later };

struct SizeCase {
    const char* name;
    const char* method;
    bool inDialog;
    TransportKind kind;
    std::size_t bytes;
    bool tcpRuns;
    Refusal refusal;
    std::vector<std::string> ways;
};

TEST(TransportBySize, RequestTransportTable) {
    const SizeCase cases[] = {
        {"small to udp", "MESSAGE", false, TransportKind::UDP, 600, true, Refusal::None, {"UDP>UDP"}},
        {"1300 bytes stays", "MESSAGE", false, TransportKind::UDP, 1300, true, Refusal::None, {"UDP>UDP"}},
        {"1301 bytes moves", "MESSAGE", false, TransportKind::UDP, 1301, true, Refusal::None, {"TCP>TCP"}},
        {"large message", "MESSAGE", false, TransportKind::UDP, 3360, true, Refusal::None, {"TCP>TCP"}},
        {"large invite", "INVITE", false, TransportKind::UDP, 2400, true, Refusal::None, {"TCP>TCP"}},
        {"large in dialog", "BYE", true, TransportKind::UDP, 2000, true, Refusal::None, {"TCP>TCP"}},
        {"large re-invite", "INVITE", true, TransportKind::UDP, 2000, true, Refusal::None, {"TCP>TCP"}},
        {"tcp target", "MESSAGE", false, TransportKind::TCP, 3360, true, Refusal::None, {"TCP>UDP"}},
        {"tls target", "MESSAGE", false, TransportKind::TLS, 3360, true, Refusal::None, {}},
        {"no tcp transport", "MESSAGE", false, TransportKind::UDP, 3360, false, Refusal::None, {"UDP>UDP"}},
        {"tcp refused at once", "MESSAGE", false, TransportKind::UDP, 3360, true, Refusal::AtOnce, {"UDP>UDP"}},
        {"tcp refused later", "MESSAGE", false, TransportKind::UDP, 3360, true, Refusal::Later,
         {"TCP>TCP", "UDP>UDP"}},
        {"invite refused later", "INVITE", false, TransportKind::UDP, 2400, true, Refusal::Later,
         {"TCP>TCP", "UDP>UDP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.tcpRuns) rig.table.slots[static_cast<size_t>(TransportKind::TCP)].reset();
        if (c.refusal == Refusal::AtOnce) rig.tcp->failSends = true;
        const SipMessage sent = ours(c.method, "z9hG4bKsz1", c.bytes, c.inDialog);
        ASSERT_EQ(sent.toString().size(), c.bytes);
        int nulls = 0;
        const SipTarget to = target(c.kind, "192.0.2.1", 5060);
        rig.layer->sendRequest(sent, to, [&](const SipMessage* r) { nulls += r == nullptr; });
        if (c.refusal == Refusal::Later) rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 4));
        rig.loop.runTasks();
        EXPECT_EQ(rig.ways(), c.ways);
        EXPECT_EQ(nulls, c.kind == TransportKind::TLS ? 1 : 0);
        for (const auto& s : rig.sent) {
            // Always the same address and port, the same branch, the same body.
            EXPECT_EQ(s.target.address, to.address);
            EXPECT_EQ(s.target.connectionId, 0u);
            const auto via = s.message.topVia();
            ASSERT_TRUE(via);
            EXPECT_EQ(findParam(via->params, "branch"), std::optional<std::string>("z9hG4bKsz1"));
            EXPECT_EQ(via->host, "192.0.2.7");
            EXPECT_EQ(via->port, s.target.transport == TransportKind::TCP && c.kind == TransportKind::UDP ? kTcpPort
                                                                                                          : kUdpPort);
            EXPECT_EQ(s.message.body, sent.body);
            EXPECT_EQ(s.message.headers.size(), sent.headers.size());
        }
    }
}

// Over TCP nothing is retransmitted; once TCP is refused, UDP's Timer E runs
// from the fallback and Timer F still from the first send.
TEST(TransportBySize, RefusedConnectionRetransmitsOverUdpWithinTheSameTimeout) {
    Rig rig;
    std::vector<std::int64_t> nulls;
    rig.layer->sendRequest(ours("MESSAGE", "z9hG4bKsz2", 3000), target(TransportKind::UDP),
                           [&](const SipMessage* r) {
                               if (!r) nulls.push_back(rig.loop.now());
                           });
    rig.loop.advanceTo(1000);
    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 9));
    rig.loop.advanceTo(40000);
    EXPECT_EQ(rig.sendTimes(), (std::vector<std::int64_t>{0, 1000, 1500, 2500, 4500, 8500, 12500, 16500, 20500,
                                                          24500, 28500}));
    EXPECT_EQ(nulls, std::vector<std::int64_t>{32000});
    EXPECT_EQ(rig.ways().front(), "TCP>TCP");
    EXPECT_EQ(rig.ways().back(), "UDP>UDP");
}

// An answer came over TCP: the connection worked, and its later loss ends the
// transaction as any transport failure does, with no UDP copy.
TEST(TransportBySize, AnsweredRequestIsNotRepeatedOverUdp) {
    Rig rig;
    int nulls = 0;
    const SipMessage invite = ours("INVITE", "z9hG4bKsz3", 2400);
    rig.layer->sendRequest(invite, target(TransportKind::UDP), [&](const SipMessage* r) { nulls += r == nullptr; });
    rig.layer->onMessage(response(rig.sent.at(0).message, 180), target(TransportKind::TCP, "192.0.2.1", 5060, 3));
    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 3));
    rig.loop.runTasks();
    EXPECT_EQ(rig.ways(), std::vector<std::string>{"TCP>TCP"});
    EXPECT_EQ(nulls, 1);
}

// RFC 3261 section 9.1: a CANCEL goes where its INVITE went, with its top Via,
// and follows it back to UDP; the ACK of a non-2xx goes the INVITE's way.
TEST(TransportBySize, CancelAndAckFollowTheirInvite) {
    struct Case {
        const char* name;
        std::size_t inviteBytes;
        Refusal refusal;
        std::vector<std::string> ways;  // INVITE, CANCEL, ACK
    };
    const Case cases[] = {
        {"small invite", 900, Refusal::None, {"UDP>UDP", "UDP>UDP", "UDP>UDP"}},
        {"large invite", 2400, Refusal::None, {"TCP>TCP", "TCP>TCP", "TCP>TCP"}},
        {"large invite refused", 2400, Refusal::AtOnce, {"UDP>UDP", "UDP>UDP", "UDP>UDP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.refusal == Refusal::AtOnce) rig.tcp->failSends = true;
        const SipMessage invite = ours("INVITE", "z9hG4bKsz4", c.inviteBytes);
        rig.layer->sendRequest(invite, target(TransportKind::UDP), nullptr);
        ASSERT_EQ(rig.sent.size(), 1u);
        const SipTarget inviteWent = rig.sent[0].target;
        rig.layer->onMessage(response(rig.sent[0].message, 180), inviteWent);

        // As call control writes it: the INVITE's Via as it kept it.
        SipMessage cancel = request("CANCEL", "z9hG4bKsz4", 1, "192.0.2.7:" + std::to_string(kUdpPort));
        rig.layer->sendRequest(cancel, target(TransportKind::UDP), nullptr);
        rig.layer->onMessage(response(rig.sent.back().message, 200), inviteWent);
        rig.layer->onMessage(response(rig.sent[0].message, 487), inviteWent);
        rig.loop.runTasks();

        std::vector<std::string> ways;
        for (const char* method : {"INVITE", "CANCEL", "ACK"}) {
            const auto some = rig.ways(method);
            ASSERT_EQ(some.size(), 1u) << method;
            ways.push_back(some[0]);
        }
        EXPECT_EQ(ways, c.ways);
        for (const auto& s : rig.sent) {
            EXPECT_EQ(s.message.topVia(), rig.sent[0].message.topVia()) << s.message.method;
            EXPECT_EQ(s.target, inviteWent) << s.message.method;
        }
    }
}

// The ACK of a 2xx and other requests sent outside a transaction take the
// same rule; a connection refused after the send sends the repeat over UDP.
// Responses keep their way whatever their size.
TEST(TransportBySize, StatelessSendsTable) {
    Rig rig;
    SipMessage ack = ours("ACK", "z9hG4bKsz5", 2000, true);
    ASSERT_TRUE(rig.layer->sendStateless(ack, target(TransportKind::UDP)));
    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 2));
    ASSERT_TRUE(rig.layer->sendStateless(ack, target(TransportKind::UDP)));
    // Another port of the same host is another address.
    ASSERT_TRUE(rig.layer->sendStateless(ack, target(TransportKind::UDP, "192.0.2.1", 5062)));
    const SipMessage ok = sized(response(request("INVITE", "z9hG4bKpeer", 1), 200), 2500);
    ASSERT_TRUE(rig.layer->sendStateless(ok, target(TransportKind::UDP)));
    EXPECT_EQ(rig.ways(), (std::vector<std::string>{"TCP>TCP", "UDP>UDP", "TCP>TCP", "UDP>UDP"}));
    EXPECT_EQ(rig.sent.back().message.isRequest, false);

    // Refused at once: the same ACK goes over UDP at once.
    Rig refusing;
    refusing.tcp->failSends = true;
    ASSERT_TRUE(refusing.layer->sendStateless(ack, target(TransportKind::UDP)));
    EXPECT_EQ(refusing.ways(), std::vector<std::string>{"UDP>UDP"});

    // The refusal is forgotten after 64 x T1.
    rig.loop.advanceBy(64 * 500 + 1);
    rig.sent.clear();
    ASSERT_TRUE(rig.layer->sendStateless(ack, target(TransportKind::UDP)));
    EXPECT_EQ(rig.ways(), std::vector<std::string>{"TCP>TCP"});
}

// A later request to an address whose TCP refused goes over UDP at once, and
// a failure of an unrelated connection teaches nothing.
TEST(TransportBySize, RefusedAddressIsRememberedOnlyWhereRequestsWereMoved) {
    Rig rig;
    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 1));
    rig.layer->sendRequest(ours("MESSAGE", "z9hG4bKsz6", 3000), target(TransportKind::UDP), nullptr);
    rig.layer->onTransportFailure(target(TransportKind::TCP, "192.0.2.1", 5060, 2));
    rig.layer->sendRequest(ours("MESSAGE", "z9hG4bKsz7", 3000), target(TransportKind::UDP), nullptr);
    std::vector<std::string> first;
    for (const auto& s : rig.sent) {
        const auto via = s.message.topVia();
        first.push_back(findParam(via->params, "branch").value_or("") + " " + toString(s.target.transport));
    }
    EXPECT_EQ(first, (std::vector<std::string>{"z9hG4bKsz6 TCP", "z9hG4bKsz6 UDP", "z9hG4bKsz7 UDP"}));
}

// A server that closes its connection once it has answered has not refused
// TCP: the next large request to it goes over TCP again. One whose connection
// fails before any answer has.
TEST(TransportBySize, ConnectionClosedAfterAnAnswerIsNoRefusal) {
    struct Case {
        const char* name;
        bool answered;
        std::vector<std::string> ways;
    };
    const Case cases[] = {
        {"closed after the answer", true, {"TCP>TCP", "TCP>TCP"}},
        {"failed before any answer", false, {"TCP>TCP", "UDP>UDP", "UDP>UDP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.layer->sendRequest(ours("MESSAGE", "z9hG4bKsz8", 3000), target(TransportKind::UDP), nullptr);
        const SipTarget connection = target(TransportKind::TCP, "192.0.2.1", 5060, 5);
        if (c.answered) rig.layer->onMessage(response(rig.sent.at(0).message, 200), connection);
        rig.layer->onTransportFailure(connection);
        rig.layer->sendRequest(ours("MESSAGE", "z9hG4bKsz9", 3000), target(TransportKind::UDP), nullptr);
        rig.loop.runTasks();
        EXPECT_EQ(rig.ways(), c.ways);
    }
}

TEST(TransportBySize, ReplaceTopViaKeepsTheOthers) {
    SipMessage message = request("OPTIONS", "z9hG4bKa", 1, "192.0.2.7:5070");
    message.addHeader("Via", "SIP/2.0/UDP 192.0.2.5;branch=z9hG4bKb");
    const SipMessage moved = withViaTransport(message, TransportKind::TCP, 5072);
    const auto vias = moved.vias();
    ASSERT_EQ(vias.size(), 2u);
    EXPECT_EQ(vias[0].toString(), "SIP/2.0/TCP 192.0.2.7:5072;branch=z9hG4bKa");
    EXPECT_EQ(vias[1], message.vias()[1]);
    SipMessage none = message;
    none.removeHeaders("Via");
    EXPECT_FALSE(replaceTopVia(none, "SIP/2.0/TCP x"));
    EXPECT_EQ(withViaTransport(none, TransportKind::TCP, 1), none);
}

}  // namespace transport_by_size_test
}  // namespace
}  // namespace qvsip
