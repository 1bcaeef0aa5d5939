// The foundation, SIP and media services as the user agent, call control and
// the engine call them: every call written with the argument types those
// layers pass, every result taken as the type they store it in, so a change
// below that would break them fails to build or fails here. What the lower
// layers' own tests and their upper-layer tests already run is only named
// here with its types; the behaviour checked is what the callers rely on.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/EventLoop.h"
#include "foundation/Logger.h"
#include "foundation/NameAddr.h"
#include "foundation/NetworkInterface.h"
#include "foundation/Platform.h"
#include "foundation/Random.h"
#include "foundation/SipCSeq.h"
#include "foundation/SipMessage.h"
#include "foundation/SipParam.h"
#include "foundation/SipUri.h"
#include "foundation/SocketAddress.h"
#include "foundation/TaskPool.h"
#include "foundation/TextUtil.h"
#include "foundation/UdpSocket.h"
#include "media/AudioCodec.h"
#include "media/CodecRegistry.h"
#include "media/IceAgent.h"
#include "media/IceCandidate.h"
#include "media/IceConfig.h"
#include "media/MediaSession.h"
#include "media/RtpIoService.h"
#include "media/RtpPortAllocator.h"
#include "media/RtpSession.h"
#include "media/SdesCrypto.h"
#include "media/SdpMedia.h"
#include "media/SdpSession.h"
#include "media/SrtpKeys.h"
#include "media/SrtpSession.h"
#include "media/TelephoneEvent.h"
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

namespace qvsip {
namespace {
namespace lower_layer_calls_test {

using namespace std::chrono_literals;

// The value of a call, which must have exactly the type the callers store.
template <typename Expected, typename Actual>
Expected as(Actual&& value) {
    static_assert(std::is_same_v<std::remove_cvref_t<Actual>, Expected>, "a lower-layer result type changed");
    return std::forward<Actual>(value);
}

template <typename T>
constexpr int32_t code(T value) {
    return static_cast<int32_t>(value);
}

// Numbered enumerations whose numbers cross the layers.
static_assert(code(LogLevel::Trace) == 0 && code(LogLevel::Debug) == 1 && code(LogLevel::Info) == 2 &&
              code(LogLevel::Warn) == 3 && code(LogLevel::Error) == 4 && code(LogLevel::None) == 5);
static_assert(code(TransportKind::UDP) == 0 && code(TransportKind::TCP) == 1 && code(TransportKind::TLS) == 2);
static_assert(code(RtpIoMode::Shared) == 0 && code(RtpIoMode::Dedicated) == 1 && code(RtpIoMode::None) == 2);
static_assert(code(SrtpSuite::AesCm128HmacSha1_80) == 0 && code(SrtpSuite::AesCm128HmacSha1_32) == 1 &&
              code(SrtpSuite::Aes256CmHmacSha1_80) == 2 && code(SrtpSuite::Aes256CmHmacSha1_32) == 3);
static_assert(code(IceState::New) == 0 && code(IceState::Gathering) == 1 && code(IceState::Checking) == 2 &&
              code(IceState::Connected) == 3 && code(IceState::Completed) == 4 && code(IceState::Failed) == 5);
static_assert(code(SdpDirection::SendRecv) == 0 && code(SdpDirection::SendOnly) == 1 &&
              code(SdpDirection::RecvOnly) == 2 && code(SdpDirection::Inactive) == 3);

// Field types the callers copy into their own records.
static_assert(std::is_same_v<decltype(SipUri::port), uint16_t>);
static_assert(std::is_same_v<decltype(SipUri::params), std::vector<SipParam>>);
static_assert(std::is_same_v<decltype(SipCSeq::number), uint32_t>);
static_assert(std::is_same_v<decltype(SipMessage::statusCode), int32_t>);
static_assert(std::is_same_v<decltype(SipTarget::connectionId), uint64_t>);
static_assert(std::is_same_v<decltype(SipTarget::address), SocketAddress>);
static_assert(std::is_same_v<decltype(DigestCredentials::nonceCount), uint32_t>);
static_assert(std::is_same_v<decltype(DnsClient::Config::nameservers), std::vector<SocketAddress>>);
static_assert(std::is_same_v<decltype(TransportTable::slots), std::array<std::unique_ptr<SipTransport>, 3>>);
static_assert(std::is_same_v<decltype(SdpMedia::port), uint16_t>);
static_assert(std::is_same_v<decltype(SdesCrypto::keys), SrtpKeys>);
static_assert(std::is_same_v<decltype(IceConfig::stunServers), std::vector<std::string>>);
static_assert(std::is_same_v<SipTransactionLayer::ResponseCallback, std::function<void(const SipMessage*)>>);
static_assert(std::is_same_v<SipTransport::MessageHandler, std::function<void(SipMessage, const SipTarget&)>>);
static_assert(std::is_same_v<SipTransport::FailureHandler, std::function<void(const SipTarget&)>>);

// ---- foundation and SIP messages ----

TEST(LowerLayerCalls, EventLoopTaskPoolAndLogger) {
    EventLoop loop(std::string("qvsip-ua"));
    loop.start();
    std::promise<void> ran;
    loop.post(std::function<void()>([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    const uint64_t timer = as<uint64_t>(loop.schedule(std::chrono::milliseconds(60000), std::function<void()>([] {})));
    EXPECT_NE(timer, 0u);
    EXPECT_TRUE(as<bool>(loop.cancel(timer)));
    EXPECT_FALSE(as<bool>(loop.cancel(timer)));
    EXPECT_FALSE(as<bool>(loop.isLoopThread()));
    EXPECT_EQ(as<int>(loop.invoke([] { return 5; })), 5);
    loop.stop();

    TaskPool pool(size_t{2});
    std::promise<void> job;
    pool.post(std::function<void()>([&] { job.set_value(); }));
    ASSERT_EQ(job.get_future().wait_for(10s), std::future_status::ready);

    static_assert(std::is_same_v<decltype(Logger::instance()), Logger&>);
    Logger& log = Logger::instance();
    const LogLevel before = log.level();
    log.setLevel(LogLevel::Warn);
    EXPECT_FALSE(as<bool>(log.shouldLog(LogLevel::Info)));
    EXPECT_FALSE(log.shouldLog(LogLevel::None));
    log.setLevel(before);
    EXPECT_TRUE(as<bool>(log.openFile(std::wstring())));
    if (log.shouldLog(LogLevel::Debug)) log.write(LogLevel::Debug, std::string("UA"), std::string("lower layer calls"));
}

TEST(LowerLayerCalls, SipMessageAsTheCoreBuildsAndReadsIt) {
    SipMessage request =
        as<SipMessage>(SipMessage::makeRequest(std::string("INVITE"), SipUri(std::string("bob"), std::string("example.com"), uint16_t{5070})));
    EXPECT_TRUE(request.isRequest);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.body.empty());
    request.addHeader(std::string_view("via"), std::string("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa1;rport"));
    request.addHeader(std::string_view("Max-Forwards"), std::string("70"));
    request.addHeader(std::string_view("From"), std::string("\"Alice\" <sip:alice@example.com>;tag=f1"));
    request.addHeader(std::string_view("To"), std::string("<sip:bob@example.com>"));
    request.addHeader(std::string_view("i"), std::string(" c1@host "));
    request.addHeader(std::string_view("CSeq"), std::string("7 INVITE"));
    request.addHeader(std::string_view("Contact"), std::string("<sip:alice@192.0.2.1>;expires=60, <bad"));
    request.addHeader(std::string_view("Record-Route"), std::string("<sip:proxy.example.com;lr>"));
    request.addHeader(std::string_view("Expires"), std::string("300"));
    request.prependHeader(std::string_view("Route"), std::string("<sip:first.example.com;lr>"));
    EXPECT_EQ(request.headers.front().name, "Route"); // no Route before: at the very front
    request.removeHeader(std::string_view("Route"));
    EXPECT_EQ(request.headers.front().name, "Via"); // canonical name

    EXPECT_EQ(as<std::string>(request.callId()), "c1@host");
    EXPECT_TRUE(as<bool>(request.hasHeader(std::string_view("call-id"))));
    EXPECT_EQ(as<std::optional<std::string>>(request.header(std::string_view("t"))), "<sip:bob@example.com>");
    EXPECT_EQ(as<std::vector<std::string>>(request.headers(std::string_view("CSeq"))),
              (std::vector<std::string>{"7 INVITE"}));
    const std::optional<SipCSeq> cseq = as<std::optional<SipCSeq>>(request.cseq());
    ASSERT_TRUE(cseq.has_value());
    EXPECT_EQ(cseq->number, 7u);
    EXPECT_EQ(cseq->method, "INVITE");
    const std::optional<NameAddr> from = as<std::optional<NameAddr>>(request.from());
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(from->displayName, "Alice");
    EXPECT_EQ(as<std::optional<std::string>>(findParam(from->params, std::string_view("tag"))), "f1");
    EXPECT_TRUE(as<std::optional<NameAddr>>(request.to()).has_value());
    EXPECT_EQ(as<std::vector<NameAddr>>(request.contacts()).size(), 1u); // the one that does not parse is skipped
    EXPECT_EQ(as<std::optional<int>>(request.expires()), 300);
    EXPECT_EQ(as<std::optional<int>>(request.maxForwards()), 70);

    request.setBody(std::string("v=0\r\n"), std::string("Application/SDP; charset=x"));
    EXPECT_EQ(as<std::string>(request.contentType()), "application/sdp");
    request.setHeader(std::string_view("Expires"), std::string("60"));
    EXPECT_EQ(request.expires(), 60);
    request.removeHeaders(std::string_view("Record-Route"));
    EXPECT_FALSE(request.hasHeader("Record-Route"));
    request.addHeader("Record-Route", "<sip:rr1.example.com;lr>");
    request.addHeader("Record-Route", "<sip:rr2.example.com;lr>");

    struct Case {
        int status;
        std::string reason;
        std::string toTag;
        std::string expectedReason;
        bool taggedTo;
        size_t recordRoutes;
    };
    const Case cases[] = {
        {100, "", "t1", "Trying", false, 0},
        {180, "", "t1", "Ringing", true, 2},
        {200, "Fine", "t1", "Fine", true, 2},
        {299, "", "t1", "Success", true, 2},
        {480, "", "t1", "Temporarily Unavailable", true, 0},
        {489, "", "", "Client Error", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const SipMessage response = as<SipMessage>(SipMessage::createResponse(request, c.status, c.reason, c.toTag));
        EXPECT_FALSE(response.isRequest);
        EXPECT_EQ(response.reason, c.expectedReason);
        EXPECT_EQ(response.callId(), "c1@host");
        EXPECT_EQ(response.headers("Via").size(), 1u);
        EXPECT_EQ(findParam(response.to()->params, "tag").has_value(), c.taggedTo);
        EXPECT_EQ(response.headers("Record-Route").size(), c.recordRoutes);
    }
    EXPECT_STREQ(as<const char*>(defaultReasonPhrase(423)), "Interval Too Brief");
    EXPECT_STREQ(defaultReasonPhrase(481), "Call/Transaction Does Not Exist");
}

TEST(LowerLayerCalls, UrisNameAddressesAndParameters) {
    const std::optional<SipUri> uri =
        as<std::optional<SipUri>>(SipUri::parse(std::string_view("sips:bob@[2001:db8::1]:5061;transport=TLS?Subject=x")));
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme, "sips");
    EXPECT_EQ(uri->host, "[2001:db8::1]");
    EXPECT_EQ(uri->headers, "Subject=x");
    EXPECT_EQ(as<std::string>(uri->transportParam()), "tls");
    EXPECT_TRUE(SipUri::parse("tel:+4930123").has_value());
    EXPECT_EQ(as<std::string>(SipUri(std::string(""), std::string("proxy.example.com"), uint16_t{0}).toString()),
              "sip:proxy.example.com");

    const std::optional<NameAddr> addr = as<std::optional<NameAddr>>(NameAddr::parse(std::string_view("<sip:a@b>;tag=x;lr")));
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(as<std::string>(addr->toString()), "<sip:a@b>;tag=x;lr");
    EXPECT_FALSE(NameAddr::parse("<sip:a@b").has_value());

    std::vector<SipParam> params = as<std::vector<SipParam>>(parseParams(std::string_view(" a=1;; b ;c=\"x;y\""), ';'));
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(findParam(params, "B"), ""); // a bare name
    EXPECT_EQ(findParam(params, "c"), "\"x;y\"");
    EXPECT_FALSE(findParam(params, "d").has_value());
    EXPECT_TRUE(as<bool>(hasParam(params, std::string_view("A"))));
    setParam(params, std::string_view("a"), std::optional<std::string>("2"));
    setParam(params, std::string_view("lr"), std::nullopt);
    EXPECT_EQ(findParam(params, "a"), "2");
    EXPECT_EQ(params.size(), 4u);
}

TEST(LowerLayerCalls, AddressesSocketsRandomAndText) {
    const std::optional<SocketAddress> v6 =
        as<std::optional<SocketAddress>>(SocketAddress::parse(std::string("[::1]"), uint16_t{5060}));
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(as<bool>(v6->isIpv6()));
    EXPECT_EQ(as<std::string>(v6->ipString()), "::1");
    EXPECT_EQ(as<std::string>(v6->hostString()), "[::1]");
    EXPECT_EQ(as<uint16_t>(v6->port()), 5060);
    SocketAddress copy = *v6;
    copy.setPort(uint16_t{5070});
    EXPECT_EQ(copy.port(), 5070);
    EXPECT_FALSE(SocketAddress::parse("example.com", 5060).has_value());
    EXPECT_TRUE(SocketAddress{}.empty());
    EXPECT_EQ(SocketAddress{}.port(), 0);
    EXPECT_EQ(SocketAddress{}.ipString(), "");
    const std::optional<SocketAddress> resolved = as<std::optional<SocketAddress>>(
        SocketAddress::resolve(std::string("127.0.0.1"), uint16_t{53}, std::optional<AddressFamily>()));
    ASSERT_TRUE(resolved.has_value());

    const std::optional<SocketAddress> local =
        as<std::optional<SocketAddress>>(localAddressToward(*SocketAddress::parse("127.0.0.1", 5060)));
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->port(), 0);

    UdpSocket socket;
    EXPECT_FALSE(as<bool>(socket.isOpen()));
    ASSERT_TRUE(socket.open(false));
    ASSERT_TRUE(socket.bind(*SocketAddress::parse("127.0.0.1", 0)));
    EXPECT_TRUE(socket.isOpen());
    EXPECT_NE(as<SocketAddress>(socket.localAddress()).port(), 0);

    (void)as<uint32_t>(random32());
    const std::string token = as<std::string>(randomToken(size_t{24}));
    EXPECT_EQ(token.size(), 24u);
    const std::string branch = as<std::string>(newBranch());
    EXPECT_EQ(branch.rfind("z9hG4bK", 0), 0u);
    EXPECT_EQ(branch.size(), 27u);

    struct IntCase {
        std::string_view text;
        std::optional<int64_t> value;
    };
    const IntCase ints[] = {{" \t-42\r\n", -42}, {"12a", std::nullopt}, {"", std::nullopt},
                            {"99999999999999999999", std::nullopt}};
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(as<std::optional<int64_t>>(toInt64(c.text)), c.value);
    }
    EXPECT_EQ(as<std::optional<uint32_t>>(toUInt32(std::string_view("4294967295"))), 4294967295u);
    EXPECT_FALSE(toUInt32("4294967296").has_value());
    EXPECT_EQ(as<std::string>(toLower(std::string_view("AbC"))), "abc");
    EXPECT_EQ(as<std::string_view>(trim(std::string_view(" \tx \r\n"))), "x");
    EXPECT_EQ(as<std::vector<std::string_view>>(split(std::string_view("a,,b"), ',')).size(), 3u);
    EXPECT_EQ(split("", ',').size(), 1u);
    EXPECT_TRUE(as<bool>(iequals(std::string_view("Ab"), std::string_view("aB"))));
    EXPECT_TRUE(as<bool>(istartsWith(std::string_view("SIPS:x"), std::string_view("sips:"))));
    EXPECT_FALSE(as<bool>(startsWith(std::string_view("SIP:x"), std::string_view("sip:"))));
    EXPECT_EQ(as<std::string>(hexString(uint32_t{0x80070490})), "0x80070490");
    EXPECT_EQ(hexString(0), "0x0");
}

// ---- SIP transport and transactions ----

TEST(LowerLayerCalls, TransportsAndTheTableAsStartSetsThemUp) {
    EXPECT_STREQ(as<const char*>(toString(TransportKind::UDP)), "UDP");
    EXPECT_EQ(as<std::optional<TransportKind>>(parseTransport(std::string_view("TCP"))), TransportKind::TCP);

    const std::optional<SocketAddress> bind = SocketAddress::parse("127.0.0.1", 0);
    auto udp = std::make_unique<UdpTransport>();
    ASSERT_TRUE(as<bool>(udp->start(*bind, SipTransport::MessageHandler([](SipMessage, const SipTarget&) {}))));
    const SipTransport& asTransport = *udp;
    EXPECT_EQ(as<TransportKind>(asTransport.transport()), TransportKind::UDP);
    const uint16_t port = as<SocketAddress>(asTransport.localAddress()).port();
    EXPECT_NE(port, 0);

    StreamTransport::Config config;
    config.connectTimeoutMs = 5000;
    config.idleTimeoutSec = 600;
    config.keepAliveSec = int32_t{30};
    config.maxMessageSize = 262144;
    config.tls = std::shared_ptr<TlsContext>();
    SocketAddress tcpBind = *bind;
    tcpBind.setPort(port);
    auto tcp = std::make_unique<StreamTransport>(TransportKind::TCP, config);
    ASSERT_TRUE(as<bool>(tcp->start(tcpBind, [](SipMessage, const SipTarget&) {})));
    EXPECT_EQ(tcp->localAddress().port(), port);

    std::string error;
    EXPECT_EQ(as<std::shared_ptr<TlsContext>>(TlsContext::create(TlsConfig{}, &error)), nullptr);
    EXPECT_FALSE(error.empty());

    TransportTable table;
    table.set(std::unique_ptr<SipTransport>(std::move(udp)));
    table.set(std::move(tcp));
    table.setFailureHandler(SipTransport::FailureHandler([](const SipTarget&) {}));
    EXPECT_EQ(as<std::vector<TransportKind>>(table.kinds()),
              (std::vector<TransportKind>{TransportKind::UDP, TransportKind::TCP}));
    table.stopAll();
    EXPECT_EQ(table.kinds().size(), 2u); // stopped, still installed

    SipTarget target;
    target.transport = TransportKind::TLS;
    target.address = *SocketAddress::parse("192.0.2.1", 5061);
    target.host = "example.com";
    EXPECT_EQ(as<std::string>(target.toString()), "TLS:192.0.2.1:5061");
}

TEST(LowerLayerCalls, TransactionLayerWithoutTraffic) {
    EventLoop loop("qvsip-ua");
    TransportTable table;
    SipTimers timers;
    timers.t1 = std::chrono::milliseconds(500).count();
    timers.t2 = std::chrono::milliseconds(4000).count();
    timers.t4 = std::chrono::milliseconds(5000).count();
    loop.start();
    loop.invoke([&] {
        auto layer = std::make_unique<SipTransactionLayer>(loop, table, timers);
        layer->requestHandler = [](const SipMessage&, const SipTarget&, const std::string&) {};
        layer->strayResponseHandler = [](const SipMessage&, const SipTarget&) {};
        EXPECT_FALSE(as<bool>(layer->serverPending(std::string("S|none"))));
        EXPECT_FALSE(as<std::optional<SipTarget>>(layer->serverTarget(std::string("S|none"))).has_value());
        SipMessage cancel = SipMessage::makeRequest("CANCEL", SipUri("bob", "example.com"));
        cancel.addHeader("Via", "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKlower1");
        cancel.addHeader("CSeq", "1 CANCEL");
        EXPECT_EQ(as<std::string>(layer->findInviteForCancel(cancel)), "");
        EXPECT_FALSE(as<bool>(layer->sendResponse(std::string("S|none"), SipMessage::makeResponse(200, "OK"))));
        SipTarget nowhere;
        nowhere.address = *SocketAddress::parse("127.0.0.1", 9);
        EXPECT_FALSE(as<bool>(layer->sendStateless(cancel, nowhere))); // no UDP transport
        (void)as<std::string>(layer->sendRequest(cancel, nowhere, SipTransactionLayer::ResponseCallback(
                                                                      [](const SipMessage*) {})));
        layer->onMessage(SipMessage::makeResponse(200, "OK"), nowhere);
        layer->onTransportFailure(nowhere);
        layer->clear();
        EXPECT_EQ(layer->clientCount(), 0u);
    });
    loop.stop();
}

TEST(LowerLayerCalls, DnsClientResolverAndDigest) {
    DnsClient::Config config;
    config.nameservers = {*SocketAddress::parse("127.0.0.1", 53)};
    config.timeoutMs = 1500;
    config.attempts = 2;
    config.tcpFallback = true;
    config.cacheEnabled = true;
    const std::shared_ptr<DnsClient> dns = std::make_shared<DnsClient>(config);
    const Resolver resolver(dns, std::vector<TransportKind>{TransportKind::UDP, TransportKind::TCP});
    const Resolver withoutDns(std::shared_ptr<DnsClient>(), std::vector<TransportKind>{TransportKind::UDP});
    const std::vector<SipTarget> targets =
        as<std::vector<SipTarget>>(withoutDns.resolve(*SipUri::parse("sip:bob@127.0.0.1:5070")));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "UDP:127.0.0.1:5070");
    EXPECT_TRUE(as<bool>(isIpLiteral(std::string("[2001:db8::1]"))));

    const std::optional<DigestChallenge> challenge = as<std::optional<DigestChallenge>>(parseDigestChallenge(
        std::string_view("Digest realm=\"r\", nonce=\"n\", opaque=\"o\", algorithm=MD5-sess, qop=\"auth,auth-int\", stale=TRUE"),
        true));
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(challenge->realm, "r");
    EXPECT_EQ(challenge->nonce, "n");
    EXPECT_EQ(challenge->opaque, "o");
    EXPECT_TRUE(challenge->stale);
    EXPECT_TRUE(challenge->proxy);
    (void)as<std::string>(challenge->algorithm);
    (void)as<std::string>(challenge->qop);

    DigestCredentials credentials;
    credentials.username = "alice";
    credentials.password = "pw";
    credentials.method = "REGISTER";
    credentials.uri = "sip:example.com";
    credentials.nonceCount = 1;
    credentials.cnonce = "";
    const std::string value = as<std::string>(buildDigestAuthorization(*challenge, credentials));
    EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
    EXPECT_NE(value.find("username=\"alice\""), std::string::npos);
    EXPECT_EQ(value.find("\"pw\""), std::string::npos);
}

// ---- media ----

TEST(LowerLayerCalls, CodecsAndSdp) {
    static_assert(std::is_same_v<decltype(CodecRegistry::instance()), CodecRegistry&>);
    CodecRegistry& registry = CodecRegistry::instance();
    struct CodecCase {
        std::string name;
        std::optional<int32_t> payloadType;
    };
    const CodecCase codecs[] = {{"PCMU", 0}, {"pcma", 8}, {"G729", std::nullopt}, {"GSM", std::nullopt}};
    for (const CodecCase& c : codecs) {
        SCOPED_TRACE(c.name);
        const std::optional<AudioCodecInfo> info = as<std::optional<AudioCodecInfo>>(registry.find(c.name));
        ASSERT_EQ(info.has_value(), c.payloadType.has_value());
        if (!info) continue;
        EXPECT_EQ(info->payloadType, *c.payloadType);
        EXPECT_EQ(info->clockRate, 8000);
        EXPECT_EQ(info->fmtp, "");
        (void)as<std::string>(info->name);
    }

    const std::string body =
        "v=0\r\no=- 11 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0 8 101 99\r\nc=IN IP4 192.0.2.9\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=ptime:30\r\na=sendonly\r\na=recvonly\r\na=crypto:1 x\r\na=crypto:2 y\r\n";
    std::string error;
    std::optional<SdpSession> sdp = as<std::optional<SdpSession>>(parseSdp(std::string_view(body), &error));
    ASSERT_TRUE(sdp.has_value()) << error;
    EXPECT_EQ(sdp->version, 0);
    EXPECT_EQ(sdp->sessionVersion, 2u);
    ASSERT_EQ(sdp->media.size(), 1u);
    SdpMedia& audio = sdp->media[0];
    EXPECT_EQ(audio.port, 4000);
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"0", "8", "101", "99"}));
    EXPECT_EQ(as<std::string>(sdp->connectionAddress(audio)), "192.0.2.9");
    EXPECT_EQ(as<std::optional<std::string>>(audio.attribute(std::string_view("crypto"))), "1 x");
    EXPECT_EQ(as<std::vector<std::string>>(audio.attributes(std::string_view("crypto"))).size(), 2u);
    EXPECT_EQ(as<SdpDirection>(audio.direction()), SdpDirection::SendOnly);
    EXPECT_EQ(as<std::optional<int>>(audio.ptime()), 30);
    const std::vector<SdpRtpMap> maps = as<std::vector<SdpRtpMap>>(audio.rtpMaps());
    ASSERT_EQ(maps.size(), 3u); // 99 has neither an rtpmap nor a static entry
    EXPECT_EQ(maps[0].encodingName, "PCMU");
    EXPECT_EQ(maps[2].payloadType, 101);
    audio.setDirection(SdpDirection::Inactive);
    EXPECT_EQ(audio.direction(), SdpDirection::Inactive);
    EXPECT_EQ(audio.attributes("recvonly").size(), 0u);
    EXPECT_FALSE(parseSdp("garbage", &error).has_value());
    EXPECT_FALSE(error.empty());
    const std::optional<SdpSession> again = parseSdp(as<std::string>(sdp->toString()), nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->media[0].direction(), SdpDirection::Inactive);
}

TEST(LowerLayerCalls, SrtpKeysAndSdes) {
    struct Case {
        SrtpSuite suite;
        size_t keyBytes;
        const char* name;
    };
    const Case cases[] = {
        {SrtpSuite::AesCm128HmacSha1_80, 16, "AES_CM_128_HMAC_SHA1_80"},
        {SrtpSuite::AesCm128HmacSha1_32, 16, "AES_CM_128_HMAC_SHA1_32"},
        {SrtpSuite::Aes256CmHmacSha1_80, 32, "AES_256_CM_HMAC_SHA1_80"},
        {SrtpSuite::Aes256CmHmacSha1_32, 32, "AES_256_CM_HMAC_SHA1_32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(as<const char*>(srtpSuiteName(c.suite)), c.name);
        const SrtpKeys keys = as<SrtpKeys>(makeSrtpKeys(c.suite));
        EXPECT_EQ(keys.suite, c.suite);
        EXPECT_EQ(keys.masterKey.size(), c.keyBytes);
        EXPECT_EQ(keys.masterSalt.size(), 14u);
        SdesCrypto crypto;
        crypto.tag = 1;
        crypto.keys = keys;
        const std::string line = as<std::string>(formatCryptoAttribute(crypto));
        EXPECT_EQ(line.rfind(std::string("1 ") + c.name + " inline:", 0), 0u) << line;
        const std::optional<SdesCrypto> parsed = as<std::optional<SdesCrypto>>(parseCryptoAttribute(std::string_view(line)));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->keys, keys);
    }
    const std::string line = formatCryptoAttribute(SdesCrypto{1, makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80), ""});
    const std::string inlineKey = line.substr(line.find("inline:"));
    for (const std::string& bad : {"1000000000 AES_CM_128_HMAC_SHA1_80 " + inlineKey,
                                  "1 F8_128_HMAC_SHA1_80 " + inlineKey, "1 AES_CM_128_HMAC_SHA1_80 " + inlineKey + "|1:4",
                                  std::string("1 AES_CM_128_HMAC_SHA1_80 inline:AAAA")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseCryptoAttribute(bad).has_value());
    }

    const std::shared_ptr<SrtpSession> srtp = std::make_shared<SrtpSession>();
    EXPECT_FALSE(srtp->active.load());
    const SrtpKeys local = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
    const SrtpKeys remote = makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80);
    EXPECT_TRUE(as<bool>(srtp->start(local, remote)));
    EXPECT_TRUE(srtp->active.load());
}

TEST(LowerLayerCalls, RtpSessionAndMediaSessionOfACall) {
    RtpPortAllocator ports(uint16_t{20000}, uint16_t{30000});
    RtpSessionConfig rtpConfig;
    rtpConfig.ssrc = 0;
    rtpConfig.cname = "";
    rtpConfig.rtcpEnabled = true;
    rtpConfig.rtcpIntervalMs = 5000;
    rtpConfig.symmetricRtp = true;
    rtpConfig.trafficClass = 184;
    rtpConfig.clockRate = 8000;
    rtpConfig.ioMode = RtpIoMode::Shared;
    rtpConfig.ioService = nullptr;
    auto rtp = std::make_unique<RtpSession>(std::move(rtpConfig));
    ASSERT_TRUE(as<bool>(rtp->open(ports, std::string("127.0.0.1"))));
    ASSERT_TRUE(rtp->rtpSocket().isOpen());
    ASSERT_TRUE(rtp->rtcpSocket().isOpen());
    const uint16_t rtpPort = rtp->rtpSocket().localAddress().port();
    EXPECT_EQ(rtpPort % 2, 0);
    EXPECT_EQ(rtp->rtcpSocket().localAddress().port(), rtpPort + 1);

    UdpSocket peer;
    ASSERT_TRUE(peer.open(false));
    ASSERT_TRUE(peer.bind(*SocketAddress::parse("127.0.0.1", 0)));
    rtp->setRemoteAddress(peer.localAddress(), std::optional<SocketAddress>());
    rtp->setSymmetricRtp(false);
    rtp->setSrtp(std::shared_ptr<SrtpSession>());
    rtp->setIceHandlers(RtpSession::StunHandler(), RtpSession::TickHandler());
    const uint8_t datagram[4] = {1, 2, 3, 4};
    EXPECT_TRUE(as<bool>(rtp->sendRaw(2, datagram, sizeof datagram, peer.localAddress())));
    char buffer[64];
    SocketAddress from;
    ASSERT_EQ(peer.recvFrom(buffer, sizeof buffer, from, 5000), 4);
    EXPECT_EQ(from.port(), rtpPort + 1); // component 2 leaves from the RTCP socket

    MediaSessionConfig mediaConfig;
    mediaConfig.codecName = "PCMU";
    mediaConfig.payloadType = 0;
    mediaConfig.ptimeMs = 20;
    mediaConfig.jitterMinPackets = 3;
    mediaConfig.jitterMaxPackets = 50;
    mediaConfig.telephoneEventPayloadType = 101;
    mediaConfig.telephoneEventVolume = 10;
    mediaConfig.inbandDtmfDetection = false;
    mediaConfig.toneLevelDb = -10.0;
    auto media = std::make_shared<MediaSession>(std::move(mediaConfig), std::move(rtp));
    media->setDtmfHandler(MediaSession::DtmfHandler([](char, int) {}));
    media->setInbandDtmfDetection(true);
    EXPECT_FALSE(as<bool>(media->sendDtmf(std::string("1"), 100, 50))); // not started
    ASSERT_TRUE(as<bool>(media->start()));
    media->setRemoteAddress(peer.localAddress(), std::optional<SocketAddress>());
    media->setDirection(SdpDirection::SendRecv);
    EXPECT_EQ(as<int>(media->telephoneEventPayloadType()), 101);
    EXPECT_TRUE(media->sendDtmf("1#", 100, 50));
    EXPECT_FALSE(media->sendDtmf("1X", 100, 50));
    EXPECT_TRUE(as<bool>(media->sendInbandDtmf(std::string("5"), 100, 50)));
    std::array<int16_t, 80> pcm{};
    media->writeAudio(pcm.data(), pcm.size());
    std::array<int16_t, 80> out;
    out.fill(1234);
    (void)as<size_t>(media->readAudio(out.data(), out.size()));
    for (int16_t sample : out) ASSERT_EQ(sample, 0); // silence while nothing arrived
    media->stop();
}

TEST(LowerLayerCalls, IceAgentOfACall) {
    IceConfig config;
    config.includeLoopback = true;
    config.useIpv6 = false;
    std::atomic<int> sent{0};
    auto agent = std::make_shared<IceAgent>(
        config, 1, true, IceAgent::SendFunction([&](int, const uint8_t*, size_t, const SocketAddress&) {
            ++sent;
            return true;
        }));
    EXPECT_EQ(as<IceState>(agent->state()), IceState::New);
    EXPECT_EQ(agent->localUfrag().size(), 8u);
    EXPECT_EQ(agent->localPassword().size(), 24u);
    std::promise<void> gathered;
    agent->setOnGatheringDone(IceAgent::GatheringDoneListener([&] { gathered.set_value(); }));
    agent->setOnStateChange(IceAgent::StateListener([](IceState) {}));
    agent->setOnSelected(IceAgent::SelectedListener([](int, const SocketAddress&, const SocketAddress&) {}));
    agent->gather(std::vector<SocketAddress>{*SocketAddress::parse("127.0.0.1", 40000)});
    ASSERT_EQ(gathered.get_future().wait_for(10s), std::future_status::ready);
    const std::vector<IceCandidate> candidates = as<std::vector<IceCandidate>>(agent->localCandidates());
    ASSERT_FALSE(candidates.empty());
    const std::optional<IceCandidate> host = as<std::optional<IceCandidate>>(agent->defaultCandidate(1));
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->address.port(), 40000);
    const std::string line = as<std::string>(formatIceCandidate(*host));
    EXPECT_EQ(as<std::optional<IceCandidate>>(parseIceCandidate(std::string_view(line))), host);
    EXPECT_FALSE(parseIceCandidate("not a candidate").has_value());

    agent->setRemoteCredentials(std::string("remoteUf"), std::string("remotePasswordOf24Chars!"));
    agent->setRemoteIceLite(false);
    IceCandidate remote = *host;
    remote.address = *SocketAddress::parse("127.0.0.1", 40002);
    agent->addRemoteCandidate(remote);
    agent->startChecks();
    agent->startChecks(); // a second call does nothing
    const uint8_t notStun[4] = {0x80, 0, 0, 1};
    EXPECT_FALSE(as<bool>(agent->handlePacket(1, notStun, sizeof notStun, remote.address)));
    agent->tick(std::chrono::steady_clock::now());
}

TEST(LowerLayerCalls, DtmfDigitsAndEvents) {
    struct Case {
        char digit;
        int event;
    };
    const Case cases[] = {{'0', 0},  {'9', 9},  {'*', 10}, {'#', 11}, {'A', 12}, {'d', 15},
                          {'!', 16}, {'f', 16}, {'E', -1}, {' ', -1}, {'\0', -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digit);
        EXPECT_EQ(as<int>(dtmfDigitToEvent(c.digit)), c.event);
    }
    const std::string digits = "0123456789*#ABCDF";
    for (int event = 0; event <= 16; ++event) EXPECT_EQ(as<char>(dtmfEventToDigit(event)), digits[event]);
    EXPECT_EQ(dtmfEventToDigit(17), '\0');
    EXPECT_EQ(dtmfEventToDigit(-1), '\0');
}

}  // namespace lower_layer_calls_test
}  // namespace
}  // namespace qvsip
