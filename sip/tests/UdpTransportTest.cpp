#include "sip/UdpTransport.h"

#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "foundation/SipVia.h"

namespace qvsip {
namespace {
namespace udp_transport_test {

using test::Inbox;
using test::LogCapture;

struct Received {
    SipMessage message;
    SipTarget source;
};

std::string options(const std::string& via)
{
    return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
           "Via: " + via + "\r\n"
           "From: <sip:alice@example.org>;tag=1\r\n"
           "To: <sip:bob@example.org>\r\n"
           "Call-ID: c1@example.org\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

SocketAddress loopback(uint16_t port = 0)
{
    return *SocketAddress::parse("127.0.0.1", port);
}

class UdpTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(transport.start(loopback(), [this](SipMessage m, const SipTarget& s) { inbox.push({std::move(m), s}); }));
        ASSERT_TRUE(peer.open(false));
        ASSERT_TRUE(peer.bind(loopback()));
    }
    void sendRaw(const std::string& text)
    {
        ASSERT_TRUE(peer.sendTo(text.data(), text.size(), transport.localAddress()));
    }

    LogCapture log;
    Inbox<Received> inbox;
    UdpTransport transport;
    UdpSocket peer;
};

TEST_F(UdpTransportTest, ReportsTheChosenPort)
{
    EXPECT_NE(transport.localAddress().port(), 0);
    EXPECT_TRUE(log.has(LogLevel::Info, "UDP transport listening on " + transport.localAddress().toString()));
    EXPECT_EQ(transport.transport(), TransportKind::UDP);
}

TEST_F(UdpTransportTest, DeliversARequestWithItsSourceAndStampsRport)
{
    sendRaw(options("SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK1;rport"));
    ASSERT_TRUE(inbox.waitFor(1));
    auto got = inbox.items()[0];
    EXPECT_EQ(got.message.method, "OPTIONS");
    EXPECT_EQ(got.source.transport, TransportKind::UDP);
    EXPECT_EQ(got.source.address, peer.localAddress());
    EXPECT_EQ(got.source.connectionId, 0u);
    EXPECT_TRUE(got.source.host.empty());
    EXPECT_EQ(*got.message.header("Via"), "SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK1;rport=" +
                                              std::to_string(peer.localAddress().port()) + ";received=127.0.0.1");
    EXPECT_TRUE(log.has(LogLevel::Debug, "RECV UDP "));
}

TEST_F(UdpTransportTest, KeepAliveIsSilentAndMalformedIsDroppedWithOneWarning)
{
    sendRaw("\r\n\r\n");
    sendRaw("this is not SIP\r\n\r\n");
    sendRaw("\r\n" + options("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2"));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.size(), 1u);
    EXPECT_EQ(log.count(LogLevel::Warn, "dropping malformed message from " + peer.localAddress().toString()), 1u);
    EXPECT_EQ(log.count(LogLevel::Debug, "RECV UDP"), 2u);
    // Host equals the source and there is no rport: untouched.
    EXPECT_EQ(*inbox.items()[0].message.header("Via"), "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2");
}

TEST_F(UdpTransportTest, LogLinesOfAHostileDatagramCarryNoRawControlOrBrokenUtf8)
{
    // A terminal escape, a forged log line behind a bare CR, a NUL and bytes
    // that are no UTF-8, then a good message so the test knows both arrived.
    sendRaw(std::string("INVITE \x1b[2J sip:x SIP/2.0\r2026-01-01 00:00:00.000 [ERROR] forged\r\n\0\xff\xc3(\r\n\r\n", 74));
    sendRaw(options("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK5"));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(log.count(LogLevel::Warn, "dropping malformed message from "), 1u);
    EXPECT_TRUE(log.has(LogLevel::Debug, "INVITE \\x1B[2J sip:x SIP/2.0\\x0D2026-01-01 00:00:00.000 [ERROR] forged\r\n"
                                         "\\x00\\xFF\\xC3(\r\n"));
    for (const auto& line : log.lines()) {
        for (char c : line.text) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte == '\n' || byte == '\r' || byte == '\t' || (byte >= 0x20 && byte < 0x7F)) << line.text;
        }
    }
}

TEST_F(UdpTransportTest, SendsOneDatagramPerMessage)
{
    auto message = SipMessage::parse(options("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK3"), nullptr);
    ASSERT_TRUE(message);
    SipTarget to;
    to.address = peer.localAddress();
    ASSERT_TRUE(transport.send(*message, to));
    char buffer[4096];
    SocketAddress from;
    int n = peer.recvFrom(buffer, sizeof buffer, from, 5000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), message->toString());
    EXPECT_EQ(from, transport.localAddress());
    EXPECT_TRUE(log.has(LogLevel::Debug, "SEND UDP " + std::to_string(n) + " bytes to " + to.address.toString()));
}

TEST_F(UdpTransportTest, SendLogRedactsSdesKeys)
{
    auto message = SipMessage::parse(options("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK4"), nullptr);
    ASSERT_TRUE(message);
    message->setBody("v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0\r\n",
                     "application/sdp");
    SipTarget to;
    to.address = peer.localAddress();
    ASSERT_TRUE(transport.send(*message, to));
    EXPECT_TRUE(log.has(LogLevel::Debug, "inline:[redacted]"));
    EXPECT_FALSE(log.has(LogLevel::Debug, "c2VjcmV0"));
}

TEST_F(UdpTransportTest, SendToOtherFamilyFailsWithWarning)
{
    SipTarget to;
    to.address = *SocketAddress::parse("::1", 5060);
    EXPECT_FALSE(transport.send(SipMessage{}, to));
    EXPECT_TRUE(log.has(LogLevel::Warn, "send to [::1]:5060 failed"));
}

TEST_F(UdpTransportTest, StartAgainStopsTheFirstRun)
{
    auto first = transport.localAddress();
    static Inbox<Received> second;
    ASSERT_TRUE(transport.start(loopback(), [&](SipMessage m, const SipTarget& s) { second.push({std::move(m), s}); }));
    EXPECT_NE(transport.localAddress(), first);
    sendRaw(options("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK5"));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(inbox.size(), 0u);
}

TEST(UdpTransport, BindFailureKeepsTheTransportStopped)
{
    LogCapture log("Transport", LogLevel::Warn);
    UdpSocket holder;
    ASSERT_TRUE(holder.open(false));
    ASSERT_TRUE(holder.bind(loopback()));
    UdpTransport transport;
    EXPECT_FALSE(transport.start(holder.localAddress(), [](SipMessage, const SipTarget&) {}));
    EXPECT_TRUE(log.has(LogLevel::Error, "cannot bind UDP " + holder.localAddress().toString()));
    EXPECT_TRUE(transport.localAddress().empty());
    transport.stop();
    transport.stop();
}

TEST(UdpTransport, StopBeforeStartIsHarmless)
{
    UdpTransport transport;
    transport.stop();
    EXPECT_TRUE(transport.localAddress().empty());
    EXPECT_FALSE(transport.send(SipMessage{}, SipTarget{}));
}

// addViaReceived ------------------------------------------------------------

struct StampCase {
    const char* via;
    const char* source;
    uint16_t port;
    const char* expected; // the top Via afterwards
};
const StampCase kStampCases[] = {
    {"SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK1;rport", "192.0.2.99", 5062,
     "SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK1;rport=5062;received=192.0.2.99"},
    {"SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK1", "192.0.2.99", 5062, "SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK1"},
    {"SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK1;rport", "192.0.2.99", 5062,
     "SIP/2.0/UDP 192.0.2.99:5060;branch=z9hG4bK1;rport=5062;received=192.0.2.99"},
    {"SIP/2.0/TCP pc.example.org;branch=z9hG4bK1", "192.0.2.99", 5062,
     "SIP/2.0/TCP pc.example.org;branch=z9hG4bK1;received=192.0.2.99"},
    {"SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK1", "2001:db8::9", 5062, "SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK1"},
    {"SIP/2.0/UDP 198.51.100.7;received=10.0.0.1;branch=z9hG4bK1", "192.0.2.99", 5062,
     "SIP/2.0/UDP 198.51.100.7;received=192.0.2.99;branch=z9hG4bK1"},
    // An rport that already has a value is left alone.
    {"SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK1;rport=7000", "192.0.2.99", 5062,
     "SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK1;rport=7000;received=192.0.2.99"},
};

TEST(AddViaReceived, StampsTable)
{
    for (const auto& c : kStampCases) {
        SCOPED_TRACE(c.via);
        auto request = SipMessage::parse(options(c.via), nullptr);
        ASSERT_TRUE(request);
        addViaReceived(*request, *SocketAddress::parse(c.source, c.port));
        EXPECT_EQ(*request->header("Via"), c.expected);
        EXPECT_EQ(request->headers("Via").size(), 1u);
    }
}

TEST(AddViaReceived, KeepsTheTopViaOnTopOfSeveral)
{
    std::string text = options("SIP/2.0/UDP a.example.org;branch=z9hG4bK1");
    text.insert(text.find("From:"), "Via: SIP/2.0/UDP b.example.org;branch=z9hG4bK0\r\n");
    auto request = SipMessage::parse(text, nullptr);
    ASSERT_TRUE(request);
    addViaReceived(*request, *SocketAddress::parse("192.0.2.1", 5060));
    auto vias = request->headers("Via");
    ASSERT_EQ(vias.size(), 2u);
    EXPECT_EQ(vias[0], "SIP/2.0/UDP a.example.org;branch=z9hG4bK1;received=192.0.2.1");
    EXPECT_EQ(vias[1], "SIP/2.0/UDP b.example.org;branch=z9hG4bK0");
}

TEST(AddViaReceived, LeavesAMessageWithoutViaAlone)
{
    SipMessage request;
    request.addHeader("Call-ID", "x");
    auto before = request;
    addViaReceived(request, *SocketAddress::parse("192.0.2.1", 5060));
    EXPECT_EQ(request, before);
}

// viaResponseAddress --------------------------------------------------------

struct ResponseCase {
    const char* via;
    const char* expected; // empty: no address
};
const ResponseCase kResponseCases[] = {
    {"SIP/2.0/TLS pc.example.org;received=192.0.2.5;branch=z9hG4bK1", "192.0.2.5:5061"},
    {"SIP/2.0/TLS pc.example.org;received=192.0.2.5;rport=7000;branch=z9hG4bK1", "192.0.2.5:7000"},
    {"SIP/2.0/TLS pc.example.org;received=192.0.2.5;rport=0;branch=z9hG4bK1", "192.0.2.5:5061"},
    {"SIP/2.0/TLS pc.example.org;received=192.0.2.5;rport=70000;branch=z9hG4bK1", "192.0.2.5:5061"},
    {"SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1", "192.0.2.7:5060"},
    {"SIP/2.0/SCTP 192.0.2.7;branch=z9hG4bK1", "192.0.2.7:5060"},
    {"SIP/2.0/UDP 192.0.2.7:5070;rport;branch=z9hG4bK1", "192.0.2.7:5070"},
    {"SIP/2.0/UDP [2001:db8::2]:5070;branch=z9hG4bK1", "[2001:db8::2]:5070"},
    {"SIP/2.0/UDP 192.0.2.7:5070;received=;branch=z9hG4bK1", "192.0.2.7:5070"},
};

TEST(ViaResponseAddress, Table)
{
    for (const auto& c : kResponseCases) {
        SCOPED_TRACE(c.via);
        auto via = SipVia::parse(c.via);
        ASSERT_TRUE(via);
        auto address = viaResponseAddress(*via, SocketAddress{});
        ASSERT_TRUE(address);
        EXPECT_EQ(address->toString(), c.expected);
    }
}

// A name where an address belongs is never looked up (the event loop would
// wait on the resolver): the source address answers instead. "localhost"
// would resolve at once, so a lookup shows as 127.0.0.1 here.
struct NameCase {
    const char* via;
    const char* expected;
};
const NameCase kNameCases[] = {
    {"SIP/2.0/UDP 192.0.2.7:5070;received=localhost;branch=z9hG4bK1", "192.0.2.3:5099"},
    {"SIP/2.0/UDP 192.0.2.7:5070;received=localhost;rport=7000;branch=z9hG4bK1", "192.0.2.3:5099"},
    {"SIP/2.0/UDP 192.0.2.7:5070;received=stall.example.test;branch=z9hG4bK1", "192.0.2.3:5099"},
    {"SIP/2.0/UDP localhost:5070;branch=z9hG4bK1", "192.0.2.3:5099"},
    {"SIP/2.0/UDP localhost:5070;rport=7000;branch=z9hG4bK1", "192.0.2.3:5099"},
    {"SIP/2.0/UDP localhost:5070;received=192.0.2.5;branch=z9hG4bK1", "192.0.2.5:5070"},
    {"SIP/2.0/UDP localhost;received=[2001:db8::5];rport=7000;branch=z9hG4bK1", "[2001:db8::5]:7000"},
    {"SIP/2.0/UDP 192.0.2.7:5070;branch=z9hG4bK1", "192.0.2.7:5070"},
};

TEST(ViaResponseAddress, NamesAreNeverLookedUp)
{
    const auto fallback = *SocketAddress::parse("192.0.2.3", 5099);
    for (const auto& c : kNameCases) {
        SCOPED_TRACE(c.via);
        auto via = SipVia::parse(c.via);
        ASSERT_TRUE(via);
        auto address = viaResponseAddress(*via, fallback);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->toString(), c.expected);
    }
}

TEST(ViaResponseAddress, UnresolvableHostFallsBack)
{
    auto via = SipVia::parse("SIP/2.0/UDP no-such-host.invalid:5060;branch=z9hG4bK1");
    ASSERT_TRUE(via);
    auto fallback = *SocketAddress::parse("192.0.2.3", 5099);
    EXPECT_EQ(viaResponseAddress(*via, fallback), fallback);
    EXPECT_EQ(viaResponseAddress(*via, SocketAddress{}), std::nullopt);
}

}  // namespace udp_transport_test
} // namespace
} // namespace qvsip
