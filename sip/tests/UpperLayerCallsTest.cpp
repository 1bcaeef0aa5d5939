// The SIP layer as the user agent and call control drive it: a real EventLoop
// named as the core names it, UDP transports on loopback feeding the
// transaction layer, the server locator and digest answers, each call written
// with the argument and result types those layers use.

#include "foundation/EventLoop.h"
#include "foundation/Logger.h"
#include "foundation/Random.h"
#include "foundation/SipMessage.h"
#include "foundation/SocketAddress.h"
#include "sip/Digest.h"
#include "sip/DnsClient.h"
#include "sip/Resolver.h"
#include "sip/SipTarget.h"
#include "sip/SipTransactionLayer.h"
#include "sip/SipTransport.h"
#include "sip/StreamTransport.h"
#include "sip/TlsContext.h"
#include "sip/TransportKind.h"
#include "sip/TransportTable.h"
#include "sip/UdpTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qvsip {
namespace {
namespace upper_layer_calls_test {

using namespace std::chrono_literals;

static_assert(std::is_same_v<SipTransactionLayer::ResponseCallback, std::function<void(const SipMessage*)>>);
static_assert(std::is_same_v<SipTransport::MessageHandler, std::function<void(SipMessage, const SipTarget&)>>);
static_assert(std::is_same_v<SipTransport::FailureHandler, std::function<void(const SipTarget&)>>);
static_assert(std::is_same_v<decltype(TransportTable::slots), std::array<std::unique_ptr<SipTransport>, 3>>);
static_assert(static_cast<int>(TransportKind::UDP) == 0 && static_cast<int>(TransportKind::TCP) == 1 &&
              static_cast<int>(TransportKind::TLS) == 2);

// One side of a call as the core sets it up: loop "qvsip-ua", a UDP transport
// whose messages are handed to the layer on the loop thread, and the layer.
struct UserAgentSide {
    UserAgentSide() : loop("qvsip-ua") {
        loop.start();
        auto udpTransport = std::make_unique<UdpTransport>();
        udp = udpTransport.get();
        started = udp->start(*SocketAddress::parse("127.0.0.1", 0), [this](SipMessage message, const SipTarget& source) {
            loop.post([this, message = std::move(message), source] {
                if (layer) layer->onMessage(message, source);
            });
        });
        table.set(std::move(udpTransport));
        layer = std::make_unique<SipTransactionLayer>(loop, table, SipTimers{});
    }
    ~UserAgentSide() {
        loop.invoke([this] { layer->clear(); });
        table.stopAll();
        loop.stop();
        layer.reset();
    }
    SipTarget target() const {
        SipTarget t;
        t.transport = TransportKind::UDP;
        t.address = udp->localAddress();
        return t;
    }
    EventLoop loop;
    TransportTable table;
    UdpTransport* udp = nullptr;
    bool started = false;
    std::unique_ptr<SipTransactionLayer> layer;
};

SipMessage newRequest(const std::string& method, const UserAgentSide& from, const UserAgentSide& to) {
    SipMessage m = SipMessage::makeRequest(method, SipUri("bob", to.udp->localAddress().hostString(),
                                                          to.udp->localAddress().port()));
    m.addHeader("Via", "SIP/2.0/UDP " + from.udp->localAddress().toString() + ";branch=" + newBranch() + ";rport");
    m.addHeader("Max-Forwards", "70");
    m.addHeader("From", "<sip:alice@example.com>;tag=" + randomToken(10));
    m.addHeader("To", "<sip:bob@example.com>");
    m.addHeader("Call-ID", randomToken(24));
    m.addHeader("CSeq", std::to_string(random32() % 10000 + 1) + " " + method);
    m.addHeader("Contact", "<sip:alice@" + from.udp->localAddress().toString() + ">");
    return m;
}

TEST(UpperLayerSip, InviteOverLoopbackUdpReachesTheCoreAndItsAnswersComeBack) {
    UserAgentSide caller;
    UserAgentSide callee;
    ASSERT_TRUE(caller.started);
    ASSERT_TRUE(callee.started);
    EXPECT_NE(callee.udp->localAddress().port(), 0);
    EXPECT_EQ(callee.table.slots[0].get(), callee.udp);
    EXPECT_EQ(callee.udp->transport(), TransportKind::UDP);

    struct Seen {
        SipMessage request;
        SipTarget source;
        std::string key;
    };
    std::promise<Seen> arrived;
    callee.loop.invoke([&] {
        callee.layer->requestHandler = [&](const SipMessage& request, const SipTarget& source, const std::string& key) {
            EXPECT_TRUE(callee.loop.isLoopThread());
            if (request.method == "INVITE") arrived.set_value({request, source, key});
        };
        callee.layer->strayResponseHandler = [](const SipMessage&, const SipTarget&) {};
    });

    std::mutex mutex;
    std::vector<int> statuses;
    std::promise<void> finalSeen;
    const SipMessage invite = newRequest("INVITE", caller, callee);
    caller.loop.invoke([&] {
        caller.layer->sendRequest(invite, callee.target(), [&](const SipMessage* response) {
            EXPECT_TRUE(caller.loop.isLoopThread());
            std::lock_guard lock(mutex);
            statuses.push_back(response ? response->statusCode : 0);
            if (!response || response->statusCode >= 200) finalSeen.set_value();
        });
    });

    auto arrival = arrived.get_future();
    ASSERT_EQ(arrival.wait_for(10s), std::future_status::ready);
    const Seen seen = arrival.get();
    EXPECT_EQ(seen.source.transport, TransportKind::UDP);
    EXPECT_EQ(seen.source.address, caller.udp->localAddress());
    EXPECT_FALSE(seen.key.empty());

    callee.loop.invoke([&] {
        EXPECT_TRUE(callee.layer->serverPending(seen.key));
        const std::optional<SipTarget> back = callee.layer->serverTarget(seen.key);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->address.port(), caller.udp->localAddress().port());

        // A CANCEL made from the INVITE finds it; one for another branch does not.
        SipMessage cancel = SipMessage::makeRequest("CANCEL", seen.request.requestUri);
        for (const char* name : {"Via", "From", "To", "Call-ID"}) cancel.addHeader(name, *seen.request.header(name));
        cancel.addHeader("CSeq", std::to_string(seen.request.cseq()->number) + " CANCEL");
        EXPECT_EQ(callee.layer->findInviteForCancel(cancel), seen.key);
        cancel.setHeader("Via", "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKother");
        EXPECT_EQ(callee.layer->findInviteForCancel(cancel), "");

        EXPECT_TRUE(callee.layer->sendResponse(seen.key, SipMessage::createResponse(seen.request, 180, "", "totag1")));
        EXPECT_TRUE(callee.layer->sendResponse(seen.key, SipMessage::createResponse(seen.request, 486, "", "totag1")));
        EXPECT_FALSE(callee.layer->serverPending(seen.key));
        EXPECT_FALSE(callee.layer->sendResponse(seen.key, SipMessage::createResponse(seen.request, 200, "", "totag1")));
    });

    ASSERT_EQ(finalSeen.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    // The layer's own 100 (Trying), the 180 and the 486.
    EXPECT_EQ(statuses, (std::vector<int>{100, 180, 486}));
}

TEST(UpperLayerSip, StatelessSendAndATransportFailureAsCallControlMeetsThem) {
    UserAgentSide side;
    UserAgentSide peer;
    ASSERT_TRUE(side.started && peer.started);
    std::promise<SipMessage> ackArrived;
    peer.loop.invoke([&] {
        peer.layer->requestHandler = [&](const SipMessage& request, const SipTarget&, const std::string& key) {
            if (request.method == "ACK") {
                EXPECT_EQ(key, ""); // no INVITE server transaction matches
                ackArrived.set_value(request);
            }
        };
    });
    const SipMessage ack = newRequest("ACK", side, peer);
    EXPECT_TRUE(side.loop.invoke([&] { return side.layer->sendStateless(ack, peer.target()); }));
    auto got = ackArrived.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get().callId(), ack.callId());

    // A request bound to a stream connection that then fails gets one null callback.
    SipTarget stream;
    stream.transport = TransportKind::TCP;
    stream.address = *SocketAddress::parse("192.0.2.1", 5060);
    stream.connectionId = 4;
    std::promise<const SipMessage*> failed;
    side.loop.invoke([&] {
        side.layer->sendRequest(newRequest("OPTIONS", side, peer), stream,
                                [&](const SipMessage* response) { failed.set_value(response); });
    });
    // No TCP transport runs here: the refused first send reports later, on the loop.
    auto result = failed.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), nullptr);
    side.loop.invoke([&] { side.layer->onTransportFailure(stream); });
}

TEST(UpperLayerSip, TransportKindsTargetsAndTheTableAsTheCoreUsesThem) {
    EXPECT_STREQ(toString(TransportKind::TCP), "TCP");
    EXPECT_STREQ(toString(TransportKind::TLS), "TLS");
    EXPECT_STREQ(toString(static_cast<TransportKind>(7)), "UDP");
    EXPECT_EQ(parseTransport("tLs"), TransportKind::TLS);
    EXPECT_EQ(parseTransport("sctp"), std::nullopt);

    SipTarget t;
    t.transport = TransportKind::TCP;
    t.address = *SocketAddress::parse("[2001:db8::1]", 5060);
    t.connectionId = 3;
    t.host = "proxy.example.com";
    EXPECT_EQ(t.toString(), "TCP:[2001:db8::1]:5060#3");
    SipTarget kept = t; // calls and subscriptions copy it whole
    EXPECT_EQ(kept, t);

    // TLS has no engine here: the context is empty, so a TLS transport cannot start.
    std::string error;
    const std::shared_ptr<TlsContext> tls = TlsContext::create(TlsConfig{}, &error);
    EXPECT_EQ(tls, nullptr);
    EXPECT_EQ(error, "TLS support not compiled in (build with QVSIP_WITH_OPENSSL)");
    StreamTransport::Config config;
    config.connectTimeoutMs = 2000;
    config.idleTimeoutSec = 60;
    config.keepAliveSec = 0;
    config.maxMessageSize = 65536;
    config.tls = tls;
    auto tlsTransport = std::make_unique<StreamTransport>(TransportKind::TLS, config);
    EXPECT_FALSE(tlsTransport->start(*SocketAddress::parse("127.0.0.1", 0), [](SipMessage, const SipTarget&) {}));

    TransportTable table;
    auto tcp = std::make_unique<StreamTransport>(TransportKind::TCP, StreamTransport::Config{});
    ASSERT_TRUE(tcp->start(*SocketAddress::parse("127.0.0.1", 0), [](SipMessage, const SipTarget&) {}));
    EXPECT_NE(tcp->localAddress().port(), 0);
    table.set(std::move(tcp));
    table.setFailureHandler([](const SipTarget&) {});
    ASSERT_NE(table.slots[1], nullptr);
    EXPECT_TRUE(static_cast<bool>(table.slots[1]->failureHandler));
    EXPECT_EQ(table.slots[0], nullptr);
    table.stopAll();
    EXPECT_NE(table.slots[1], nullptr); // stopped, still installed
}

TEST(UpperLayerSip, ResolverOverLiteralsWithAndWithoutDns) {
    DnsClient::Config dnsConfig;
    dnsConfig.timeoutMs = 500;
    dnsConfig.attempts = 1;
    dnsConfig.tcpFallback = false;
    dnsConfig.cacheEnabled = true;
    const std::shared_ptr<DnsClient> dns = std::make_shared<DnsClient>(dnsConfig);

    struct Case {
        std::string uri;
        std::shared_ptr<DnsClient> dns;
        std::vector<TransportKind> kinds;
        std::string first; // SipTarget::toString of the first target
    };
    const Case cases[] = {
        {"sip:bob@127.0.0.1", dns, {TransportKind::UDP, TransportKind::TCP}, "UDP:127.0.0.1:5060"},
        {"sip:bob@127.0.0.1:5070;transport=tcp", nullptr, {TransportKind::UDP, TransportKind::TCP},
         "TCP:127.0.0.1:5070"},
        {"sip:[::1]", nullptr, {TransportKind::UDP}, "UDP:[::1]:5060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Resolver resolver(c.dns, c.kinds);
        const std::vector<SipTarget> targets = resolver.resolve(*SipUri::parse(c.uri));
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets.front().toString(), c.first);
    }
    EXPECT_TRUE(isIpLiteral("[::1]"));
    EXPECT_TRUE(isIpLiteral("10.0.0.1"));
    EXPECT_FALSE(isIpLiteral("[[::1]]"));
    EXPECT_FALSE(isIpLiteral("example.com"));
}

TEST(UpperLayerSip, DigestAnswersFromCredentialsTheCallerKeeps) {
    const auto challenge = parseDigestChallenge(
        "Digest realm=\"example.com\", nonce=\"abc\", qop=\"auth\", opaque=\"o1\", algorithm=MD5", true);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_TRUE(challenge->proxy);
    EXPECT_EQ(challenge->realm, "example.com");
    EXPECT_EQ(challenge->opaque, "o1");

    DigestCredentials credentials;
    credentials.username = "alice";
    credentials.password = "secret";
    credentials.method = "INVITE";
    credentials.uri = SipUri("bob", "example.com", 0).toString();
    std::vector<std::string> answers;
    for (int i = 0; i < 2; ++i) {
        ++credentials.nonceCount; // the caller's own count
        answers.push_back(buildDigestAuthorization(*challenge, credentials));
    }
    EXPECT_NE(answers[0].find("nc=00000001"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("nc=00000002"), std::string::npos) << answers[1];
    EXPECT_NE(answers[0].find("uri=\"sip:bob@example.com\""), std::string::npos) << answers[0];
    EXPECT_EQ(answers[0].find("secret"), std::string::npos);

    struct Case {
        std::string value;
        bool parses;
    };
    const Case cases[] = {
        {"Basic realm=\"x\"", false},
        {"Digest realm=\"x\"", false},
        {"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-256", false},
        {"Digest realm=\"x\", nonce=\"n\", algorithm=md5-sess, qop=auth", true},
        {"digest realm=\"x\", nonce=n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parseDigestChallenge(c.value, false);
        EXPECT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_FALSE(parsed->proxy);
        }
    }
}

}  // namespace upper_layer_calls_test
}  // namespace
}  // namespace qvsip
