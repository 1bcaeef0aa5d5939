#include "sip/StreamTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "TransportTestSupport.h"
#include "foundation/SocketPoll.h"

namespace qvsip {
namespace {
namespace stream_transport_test {

using namespace std::chrono_literals;
using test::Inbox;
using test::LogCapture;
using test::waitUntil;

struct Received {
    SipMessage message;
    SipTarget source;
};

SocketAddress loopback(uint16_t port = 0, const char* ip = "127.0.0.1")
{
    return *SocketAddress::parse(ip, port);
}

std::string request(int cseq, const std::string& body = std::string())
{
    return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 198.51.100.7:5060;branch=z9hG4bK" + std::to_string(cseq) + ";rport\r\n"
           "From: <sip:alice@example.org>;tag=1\r\n"
           "To: <sip:bob@example.org>\r\n"
           "Call-ID: c1@example.org\r\n"
           "CSeq: " + std::to_string(cseq) + " OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

SipMessage message(int cseq, const std::string& body = std::string())
{
    return *SipMessage::parse(request(cseq, body), nullptr);
}

// Reads from a raw socket until the condition holds on what arrived; bounded.
std::string readUntil(TcpSocket& socket, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds bound = 5000ms)
{
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + bound;
    char buffer[65536];
    while (!done(data) && std::chrono::steady_clock::now() < deadline) {
        std::vector<PollEntry> entries(1);
        entries[0].socket = socket.handle();
        entries[0].wantRead = true;
        if (pollSockets(entries, 50) <= 0) continue;
        int n = socket.recv(buffer, sizeof buffer);
        if (n == 0 || n == -1) break;
        if (n > 0) data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A raw client connected to the transport's listener, blocking mode.
std::unique_ptr<TcpSocket> connectTo(const SocketAddress& address, const char* fromIp = nullptr)
{
    auto socket = std::make_unique<TcpSocket>();
    if (!socket->open(address.isIpv6())) return nullptr;
    if (fromIp && !socket->bind(loopback(0, fromIp))) return nullptr;
    if (!socket->connect(address, 5000)) return nullptr;
    return socket;
}

// A raw listener the transport connects to.
struct RawServer {
    TcpSocket listener;
    SocketAddress address;
    RawServer()
    {
        listener.open(false);
        listener.bind(loopback());
        listener.listen(16);
        address = listener.localAddress();
    }
    std::unique_ptr<TcpSocket> accept(std::chrono::milliseconds bound = 5000ms)
    {
        std::vector<PollEntry> entries(1);
        entries[0].socket = listener.handle();
        entries[0].wantRead = true;
        if (pollSockets(entries, static_cast<int>(bound.count())) <= 0) return nullptr;
        SocketAddress peer;
        return listener.accept(peer);
    }
};

StreamTransport::Config fastConfig()
{
    StreamTransport::Config config;
    config.connectTimeoutMs = 5000;
    config.idleTimeoutSec = 0;
    config.keepAliveSec = 0;
    config.maxMessageSize = 262144;
    return config;
}

class StreamTransportTest : public ::testing::Test {
protected:
    void startWith(StreamTransport::Config config)
    {
        transport = std::make_unique<StreamTransport>(TransportKind::TCP, std::move(config));
        ASSERT_TRUE(transport->start(loopback(), [this](SipMessage m, const SipTarget& s) {
            if (onMessage) onMessage(m, s);
            inbox.push({std::move(m), s});
        }));
        transport->setFailureHandler([this](const SipTarget& t) { failures.push(t); });
    }
    // Opens a connection to a raw peer by sending it message 1; the peer's end.
    std::unique_ptr<TcpSocket> openTo(RawServer& server, SipTarget& to)
    {
        to.transport = TransportKind::TCP;
        to.address = server.address;
        if (!transport->send(message(1), to)) return nullptr;
        return server.accept();
    }
    void SetUp() override { startWith(fastConfig()); }
    void TearDown() override { transport.reset(); }

    LogCapture log;
    std::function<void(const SipMessage&, const SipTarget&)> onMessage;
    Inbox<Received> inbox;
    Inbox<SipTarget> failures;
    std::unique_ptr<StreamTransport> transport;
};

TEST_F(StreamTransportTest, ListensOnTheChosenPort)
{
    EXPECT_NE(transport->localAddress().port(), 0);
    EXPECT_EQ(transport->transport(), TransportKind::TCP);
    EXPECT_TRUE(log.has(LogLevel::Info, "TCP transport listening on " + transport->localAddress().toString()));
}

TEST_F(StreamTransportTest, TwoPipelinedMessagesInOneChunkArriveInOrder)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string both = request(1) + request(2);
    ASSERT_TRUE(client->sendAll(both.data(), both.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(2));
    auto items = inbox.items();
    EXPECT_EQ(items[0].message.cseq()->number, 1u);
    EXPECT_EQ(items[1].message.cseq()->number, 2u);
    EXPECT_EQ(items[0].source.transport, TransportKind::TCP);
    EXPECT_EQ(items[0].source.connectionId, 1u);
    EXPECT_EQ(items[0].source.address, client->localAddress());
    EXPECT_TRUE(items[0].source.host.empty());
    // The top Via is stamped like UDP's.
    EXPECT_NE(items[0].message.header("Via")->find(";received=127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.count(LogLevel::Debug, "RECV TCP from "), 2u);
    EXPECT_TRUE(log.has(LogLevel::Debug, "accepted TCP connection #1 from " + client->localAddress().toString()));
}

TEST_F(StreamTransportTest, MessageSplitAcrossWritesIsFramed)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string text = request(7, "hello body");
    for (size_t at = 0; at < text.size(); at += 13) {
        auto piece = text.substr(at, 13);
        ASSERT_TRUE(client->sendAll(piece.data(), piece.size(), 5000));
    }
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.items()[0].message.body, "hello body");
}

TEST_F(StreamTransportTest, DoubleCrlfIsAnsweredWithCrlf)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendAll("\r\n\r\n", 4, 5000));
    auto pong = readUntil(*client, [](const std::string& d) { return d.size() >= 2; });
    EXPECT_EQ(pong, "\r\n");
    // A message still frames afterwards; the ping made no log line.
    std::string text = request(3);
    ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.size(), 1u);
    EXPECT_EQ(log.count(LogLevel::Debug, "RECV TCP"), 1u);
}

// A ping gets its pong however the reads cut it: split in two, or read
// together with the end of the message before it.
TEST_F(StreamTransportTest, PingGetsItsPongInAnyCut)
{
    const struct {
        const char* name;
        std::vector<std::string> writes;
        size_t messages;
    } cases[] = {
        {"split in two", {"\r\n", "\r\n"}, 0},
        {"split after its first byte", {"\r", "\n\r\n"}, 0},
        {"with the message before it", {request(1) + "\r\n\r\n"}, 1},
        {"with the message after it", {"\r\n\r\n" + request(2)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(fastConfig());
        auto client = connectTo(transport->localAddress());
        ASSERT_TRUE(client);
        for (const auto& write : c.writes) {
            ASSERT_TRUE(client->sendAll(write.data(), write.size(), 5000));
            // Each write its own read: the next goes once the transport drained this one.
            std::this_thread::sleep_for(50ms);
        }
        auto pong = readUntil(*client, [](const std::string& d) { return d.size() >= 2; });
        EXPECT_EQ(pong, "\r\n");
        EXPECT_TRUE(inbox.waitFor(c.messages));
        EXPECT_EQ(inbox.size(), c.messages);
        inbox.clear();
    }
}

TEST_F(StreamTransportTest, SendsOpenOneConnectionPerAddress)
{
    RawServer first;
    RawServer second;
    SipTarget to;
    to.transport = TransportKind::TCP;
    to.address = first.address;
    ASSERT_TRUE(transport->send(message(1), to));
    ASSERT_TRUE(transport->send(message(2), to));
    to.address = second.address;
    ASSERT_TRUE(transport->send(message(3), to));

    auto a = first.accept();
    auto b = second.accept();
    ASSERT_TRUE(a && b);
    auto onFirst = readUntil(*a, [](const std::string& d) { return countOf(d, "OPTIONS sip:") == 2; });
    EXPECT_LT(onFirst.find("CSeq: 1 OPTIONS"), onFirst.find("CSeq: 2 OPTIONS"));
    auto onSecond = readUntil(*b, [](const std::string& d) { return countOf(d, "OPTIONS sip:") == 1; });
    EXPECT_NE(onSecond.find("CSeq: 3 OPTIONS"), std::string::npos);
    EXPECT_TRUE(log.has(LogLevel::Debug, "opening TCP connection #1 to " + first.address.toString()));
    EXPECT_TRUE(log.has(LogLevel::Debug, "opening TCP connection #2 to " + second.address.toString()));
    EXPECT_EQ(transport->connectionCount(), 2u);
}

TEST_F(StreamTransportTest, ResponseGoesBackOnTheConnectionOfTheRequest)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string text = request(4);
    ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    auto source = inbox.items()[0].source;
    ASSERT_TRUE(transport->send(message(40), source));
    auto got = readUntil(*client, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
    EXPECT_NE(got.find("CSeq: 40 OPTIONS"), std::string::npos);

    // Connection id gone: the first open connection to the address serves.
    SipTarget stale = source;
    stale.connectionId = 99;
    ASSERT_TRUE(transport->send(message(41), stale));
    got = readUntil(*client, [](const std::string& d) { return d.find("CSeq: 41") != std::string::npos; });
    EXPECT_NE(got.find("CSeq: 41 OPTIONS"), std::string::npos);
    EXPECT_EQ(transport->connectionCount(), 1u);
}

TEST_F(StreamTransportTest, RefusedConnectIsReported)
{
    // A port that was just free: nobody listens there.
    SocketAddress closed;
    {
        TcpSocket probe;
        ASSERT_TRUE(probe.open(false));
        ASSERT_TRUE(probe.bind(loopback()));
        closed = probe.localAddress();
    }
    SipTarget to;
    to.transport = TransportKind::TCP;
    to.address = closed;
    bool queued = transport->send(message(1), to);
    if (queued) {
        ASSERT_TRUE(failures.waitFor(1));
        auto failed = failures.items()[0];
        EXPECT_EQ(failed.transport, TransportKind::TCP);
        EXPECT_EQ(failed.address, closed);
        EXPECT_EQ(failed.connectionId, 1u);
        EXPECT_TRUE(log.has(LogLevel::Warn, "connection to " + closed.toString() + " failed"));
        ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Debug, "connection #1 to " + closed.toString() + " closed"); }));
    } else {
        EXPECT_TRUE(log.has(LogLevel::Warn, "connect to TCP:" + closed.toString() + " failed"));
    }
}

TEST_F(StreamTransportTest, PeerThatClosesIsReportedAtOnce)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string text = request(5);
    ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    client->close();
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_TRUE(failures.items()[0].sameConnection(inbox.items()[0].source));
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
}

TEST_F(StreamTransportTest, WriteErrorInSendIsNotSuccess)
{
    // Hold the I/O thread inside the message handler so that only send sees
    // the connection die.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    onMessage = [&](const SipMessage&, const SipTarget&) {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait_for(10s);
        }
    };
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string text = request(6);
    ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    SipTarget source;
    source.transport = TransportKind::TCP;
    source.address = client->localAddress();
    source.connectionId = 1;
    // Unread bytes at close make the peer answer with a reset (RFC 1122 4.2.2.13).
    ASSERT_TRUE(transport->send(message(60), source));
    ASSERT_TRUE(waitUntil([&] {
        std::vector<PollEntry> entries(1);
        entries[0].socket = client->handle();
        entries[0].wantRead = true;
        return pollSockets(entries, 0) > 0 && entries[0].readable;
    }));
    client->close();

    bool refused = waitUntil([&] { return !transport->send(message(61), source); });
    release.set_value();
    EXPECT_TRUE(refused);
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.items()[0].connectionId, 1u);
    EXPECT_EQ(failures.items()[0].transport, TransportKind::TCP);
}

TEST_F(StreamTransportTest, TooLargeUnframedInputClosesTheConnection)
{
    auto config = fastConfig();
    config.maxMessageSize = 4096;
    startWith(config);
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string junk = "OPTIONS sip:x SIP/2.0\r\nX-Fill: " + std::string(8000, 'a');
    client->sendAll(junk.data(), junk.size(), 5000);
    ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Warn, "message too large on #1, closing"); }));
    auto rest = readUntil(*client, [](const std::string&) { return false; }, 2000ms);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
}

TEST_F(StreamTransportTest, MalformedStreamMessageIsDroppedAndTheNextOneArrives)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    std::string text = "OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n" +
                       request(8);
    ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.items()[0].message.cseq()->number, 8u);
    EXPECT_TRUE(log.has(LogLevel::Warn, "dropping malformed stream message from " + client->localAddress().toString()));
    EXPECT_EQ(transport->connectionCount(), 1u);
}

// A message whose end cannot be known (no Content-Length, or one that is not
// a number) puts the stream out of step: a body behind its head would be
// read as the next message. The connection is closed and reported, so that
// nothing rides on a stream that can no longer be read; the peer opens a new
// one for what it sends next.
TEST_F(StreamTransportTest, UnframeableMessageClosesTheConnection)
{
    for (const char* length : {"", "Content-Length: many\r\n"}) {
        SCOPED_TRACE(length);
        startWith(fastConfig());
        auto client = connectTo(transport->localAddress());
        ASSERT_TRUE(client);
        std::string text = "MESSAGE sip:x SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\n" + std::string(length) +
                           "\r\n" + request(8);
        ASSERT_TRUE(client->sendAll(text.data(), text.size(), 5000));
        ASSERT_TRUE(failures.waitFor(1));
        EXPECT_EQ(failures.items()[0].connectionId, 1u);
        EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
        EXPECT_EQ(inbox.size(), 0u);
        EXPECT_TRUE(log.has(LogLevel::Warn, "cannot be framed any more, closing"));
        failures.clear();
    }
}

TEST_F(StreamTransportTest, SmallReadBudgetStillDeliversWholeMessages)
{
    auto config = fastConfig();
    config.readBudgetBytes = 512;
    startWith(config);
    auto a = connectTo(transport->localAddress());
    auto b = connectTo(transport->localAddress());
    ASSERT_TRUE(a && b);
    std::string big;
    for (int i = 0; i < 20; ++i) big += request(100 + i, std::string(3000, 'x'));
    std::string small = request(1);
    ASSERT_TRUE(a->sendAll(big.data(), big.size(), 5000));
    ASSERT_TRUE(b->sendAll(small.data(), small.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(21));
    int fromA = 0;
    for (const auto& item : inbox.items()) {
        if (item.source.connectionId == 1) {
            EXPECT_EQ(item.message.cseq()->number, 100u + fromA);
            EXPECT_EQ(item.message.body.size(), 3000u);
            ++fromA;
        }
    }
    EXPECT_EQ(fromA, 20);
}

TEST_F(StreamTransportTest, AcceptedConnectionsAreCappedPerAddress)
{
    auto config = fastConfig();
    config.maxAcceptedPerAddress = 2;
    startWith(config);
    auto a = connectTo(transport->localAddress());
    auto b = connectTo(transport->localAddress());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitUntil([&] { return transport->connectionCount() == 2; }));
    auto c = connectTo(transport->localAddress());
    ASSERT_TRUE(c);
    // The third is accepted and closed at once.
    auto got = readUntil(*c, [](const std::string&) { return false; }, 2000ms);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(log.has(LogLevel::Warn, "refusing TCP connection from " + c->localAddress().toString()));
    EXPECT_EQ(transport->connectionCount(), 2u);
}

TEST_F(StreamTransportTest, AcceptedConnectionsAreCappedInTotal)
{
    auto config = fastConfig();
    config.maxAcceptedConnections = 3;
    startWith(config);
    std::vector<std::unique_ptr<TcpSocket>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectTo(transport->localAddress()));
    ASSERT_TRUE(waitUntil([&] { return transport->connectionCount() == 3; }));
    auto extra = connectTo(transport->localAddress());
    ASSERT_TRUE(extra);
    ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Warn, "too many connections"); }));
    EXPECT_EQ(transport->connectionCount(), 3u);
    // Outgoing connections do not count against the accept limit.
    RawServer server;
    SipTarget to;
    EXPECT_TRUE(openTo(server, to));
}

// The warnings so far, for the message of a failed assertion.
std::string notices(const LogCapture& log)
{
    std::string text;
    for (const auto& line : log.lines()) {
        if (line.level >= LogLevel::Info) text += "\n  " + line.text;
    }
    return text;
}

// Sends bulk messages to a peer that never reads until the transport refuses one.
bool fillUntilRefused(StreamTransport& transport, const SipTarget& to)
{
    auto bulk = message(2, std::string(200000, 'b'));
    for (int i = 0; i < 2000; ++i) {
        if (!transport.send(bulk, to)) return true;
    }
    return false;
}

TEST_F(StreamTransportTest, PeerThatStopsReadingHitsTheQueueLimit)
{
    auto config = fastConfig();
    config.maxQueuedBytes = 1 << 20;
    config.writeStallTimeoutMs = 60000;
    startWith(config);
    RawServer server;
    SipTarget to;
    auto silent = openTo(server, to);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(fillUntilRefused(*transport, to));
    EXPECT_TRUE(log.has(LogLevel::Warn, "send queue full on #1"));
    EXPECT_EQ(transport->connectionCount(), 1u);
    EXPECT_EQ(failures.size(), 0u);
}

TEST_F(StreamTransportTest, PeerThatStopsReadingIsReportedAfterTheStallLimit)
{
    auto config = fastConfig();
    config.writeStallTimeoutMs = 300;
    startWith(config);
    RawServer server;
    SipTarget to;
    auto silent = openTo(server, to);
    ASSERT_TRUE(silent);
    // Filled while still connecting, the whole queue could fit in the socket
    // buffers once connected, leaving nothing queued to stall.
    auto first = readUntil(*silent, [](const std::string& d) { return d.ends_with("\r\n\r\n"); });
    ASSERT_EQ(countOf(first, "OPTIONS sip:"), 1u);
    EXPECT_TRUE(fillUntilRefused(*transport, to)) << notices(log);
    ASSERT_TRUE(failures.waitFor(1, 15000ms)) << notices(log);
    EXPECT_EQ(failures.items()[0].connectionId, 1u);
    EXPECT_EQ(failures.items()[0].address, server.address);
    EXPECT_TRUE(log.has(LogLevel::Warn, "write to " + server.address.toString() + " #1 stalled"));
}

TEST_F(StreamTransportTest, OutgoingConnectionSendsKeepAlives)
{
    auto config = fastConfig();
    config.keepAliveSec = 1;
    startWith(config);
    RawServer server;
    SipTarget to;
    auto peer = openTo(server, to);
    ASSERT_TRUE(peer);
    auto got = readUntil(*peer, [](const std::string& d) { return d.size() >= 4 && d.ends_with("\r\n\r\n\r\n\r\n"); }, 5000ms);
    EXPECT_TRUE(got.ends_with("Content-Length: 0\r\n\r\n\r\n\r\n"));
}

// A peer that has answered a ping and then answers none: the way to it is
// gone though the kernel still takes our bytes. The connection is closed and
// reported, and the next message opens a new one.
TEST_F(StreamTransportTest, PingWithoutItsPongEndsTheConnection)
{
    auto config = fastConfig();
    config.keepAliveSec = 1;
    config.pongTimeoutMs = 500;
    startWith(config);
    RawServer server;
    SipTarget to;
    auto peer = openTo(server, to);
    ASSERT_TRUE(peer);
    auto got = readUntil(*peer, [](const std::string& d) { return d.ends_with("\r\n\r\n\r\n\r\n"); });
    ASSERT_TRUE(got.ends_with("\r\n\r\n\r\n\r\n"));
    ASSERT_TRUE(peer->sendAll("\r\n", 2, 5000));
    // The next ping goes unanswered.
    got = readUntil(*peer, [](const std::string& d) { return d == "\r\n\r\n"; }, 5000ms);
    ASSERT_EQ(got, "\r\n\r\n");
    ASSERT_TRUE(failures.waitFor(1, 5000ms)) << notices(log);
    EXPECT_EQ(failures.items()[0].connectionId, 1u);
    EXPECT_EQ(failures.items()[0].address, server.address);
    EXPECT_TRUE(log.has(LogLevel::Warn, "no answer to the keep-alive on #1 to " + server.address.toString()));
    ASSERT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
    ASSERT_TRUE(transport->send(message(2), to));
    EXPECT_TRUE(server.accept());
    EXPECT_TRUE(log.has(LogLevel::Debug, "opening TCP connection #2 to " + server.address.toString()));
}

// Pongs keep the connection; a peer that never answers a ping in time is
// not held to them, also when it sends a lone line end at another time.
TEST_F(StreamTransportTest, AnsweredPingsAndAPeerThatNeverAnswersKeepTheConnection)
{
    auto config = fastConfig();
    config.keepAliveSec = 1;
    config.pongTimeoutMs = 500;
    startWith(config);
    RawServer ponging;
    RawServer silent;
    SipTarget toPonging;
    SipTarget toSilent;
    auto a = openTo(ponging, toPonging);
    auto b = openTo(silent, toSilent);
    ASSERT_TRUE(a && b);
    // A line end before any ping is no answer to one.
    ASSERT_TRUE(b->sendAll("\r\n", 2, 5000));
    size_t pings = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pings < 4 && std::chrono::steady_clock::now() < deadline) {
        auto got = readUntil(*a, [](const std::string& d) { return d.ends_with("\r\n\r\n"); }, 2000ms);
        if (!got.ends_with("\r\n\r\n")) continue;
        ++pings;
        ASSERT_TRUE(a->sendAll("\r\n", 2, 5000));
    }
    EXPECT_EQ(pings, 4u) << notices(log);
    EXPECT_EQ(failures.size(), 0u) << notices(log);
    EXPECT_EQ(transport->connectionCount(), 2u);
}

// A request that went unanswered over a connection ends it as dead: reported,
// and the next message opens a new one.
TEST_F(StreamTransportTest, AbandonedConnectionIsReportedAndReplaced)
{
    RawServer server;
    SipTarget to;
    auto peer = openTo(server, to);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Debug, "opening TCP connection #1"); }));
    transport->abandonConnection(to, StreamTransport::Clock::now());
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.items()[0].connectionId, 1u);
    EXPECT_TRUE(log.has(LogLevel::Info, "closing #1 to " + server.address.toString()));
    ASSERT_TRUE(transport->send(message(2), to));
    auto second = server.accept();
    ASSERT_TRUE(second);
    auto got = readUntil(*second, [](const std::string& d) { return d.find("CSeq: 2 ") != std::string::npos; });
    EXPECT_NE(got.find("CSeq: 2 OPTIONS"), std::string::npos);
    // Nothing to end for an address without a connection.
    SipTarget nowhere = to;
    nowhere.address = loopback(9, "127.0.0.2");
    transport->abandonConnection(nowhere, StreamTransport::Clock::now());
    EXPECT_EQ(failures.size(), 1u);
}

// A request can time out over a sound connection (a proxy forwarding it to a
// silent end sends nothing back): anything from the peer since the request
// went out, a lone line end included, shows the way back works.
TEST_F(StreamTransportTest, ConnectionThatSpokeSinceTheRequestIsNotAbandoned)
{
    const std::string answers[] = {"\r\n", request(5)};
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer.size());
        RawServer server;
        SipTarget to;
        auto peer = openTo(server, to);
        ASSERT_TRUE(peer);
        const auto sent = StreamTransport::Clock::now();
        const size_t before = inbox.size();
        ASSERT_TRUE(peer->sendAll(answer.data(), answer.size(), 5000));
        if (answer.size() > 2) {
            ASSERT_TRUE(inbox.waitFor(before + 1));
        } else {
            // The line end is read by the I/O thread; a message after it shows when.
            const std::string marker = request(6);
            ASSERT_TRUE(peer->sendAll(marker.data(), marker.size(), 5000));
            ASSERT_TRUE(inbox.waitFor(before + 1));
        }
        const size_t failed = failures.size();
        transport->abandonConnection(to, sent);
        // A later message still goes over the same connection.
        ASSERT_TRUE(transport->send(message(7), to));
        auto got = readUntil(*peer, [](const std::string& d) { return d.find("CSeq: 7 ") != std::string::npos; });
        EXPECT_NE(got.find("CSeq: 7 OPTIONS"), std::string::npos);
        EXPECT_EQ(failures.size(), failed);
        // Quiet since a later request: ended.
        transport->abandonConnection(to, StreamTransport::Clock::now());
        ASSERT_TRUE(failures.waitFor(failed + 1));
    }
}

// A connection this side opened carries its registration, which the
// registrar can reach only over it: quiet does not end it, whether or not
// keep-alives go over it.
TEST_F(StreamTransportTest, OutgoingConnectionIsNotClosedWhenIdle)
{
    auto config = fastConfig();
    config.idleTimeoutSec = 1;
    startWith(config);
    RawServer server;
    SipTarget to;
    auto peer = openTo(server, to);
    ASSERT_TRUE(peer);
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    // The accepted one goes idle and is closed; the one we opened stays.
    ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Debug, "closing idle connection #2"); }, 5000ms));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(log.has(LogLevel::Debug, "closing idle connection #1"));
    EXPECT_EQ(transport->connectionCount(), 1u);
    EXPECT_EQ(failures.size(), 0u);
}

TEST_F(StreamTransportTest, SilentAcceptedConnectionIsClosedWhenIdle)
{
    auto config = fastConfig();
    config.idleTimeoutSec = 1;
    startWith(config);
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitUntil([&] { return log.has(LogLevel::Debug, "closing idle connection #1"); }, 5000ms));
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
    // Closing by this side's choice is no failure.
    EXPECT_EQ(failures.size(), 0u);
}

TEST_F(StreamTransportTest, CloseConnectionIsNoFailure)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitUntil([&] { return transport->connectionCount() == 1; }));
    transport->closeConnection(1);
    transport->closeConnection(77);
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
    EXPECT_EQ(failures.size(), 0u);
}

TEST_F(StreamTransportTest, StopDropsEverythingAndRefusesSends)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    ASSERT_TRUE(waitUntil([&] { return transport->connectionCount() == 1; }));
    auto bound = transport->localAddress();
    transport->stop();
    EXPECT_EQ(transport->connectionCount(), 0u);
    EXPECT_EQ(failures.size(), 0u);
    SipTarget to;
    to.transport = TransportKind::TCP;
    to.address = bound;
    EXPECT_FALSE(transport->send(message(1), to));
    EXPECT_EQ(transport->localAddress(), bound);
    transport->stop();
}

TEST(StreamTransport, TlsWithoutContextDoesNotStart)
{
    LogCapture log("Transport", LogLevel::Warn);
    StreamTransport transport(TransportKind::TLS, StreamTransport::Config{});
    EXPECT_FALSE(transport.start(loopback(), [](SipMessage, const SipTarget&) {}));
    EXPECT_TRUE(log.has(LogLevel::Error, "TLS transport needs a TlsContext"));
    EXPECT_EQ(transport.transport(), TransportKind::TLS);
    EXPECT_TRUE(transport.localAddress().empty());
}

TEST(StreamTransport, PortInUseCannotListen)
{
    LogCapture log("Transport", LogLevel::Warn);
    StreamTransport first(TransportKind::TCP, StreamTransport::Config{});
    ASSERT_TRUE(first.start(loopback(), [](SipMessage, const SipTarget&) {}));
    StreamTransport second(TransportKind::TCP, StreamTransport::Config{});
    EXPECT_FALSE(second.start(first.localAddress(), [](SipMessage, const SipTarget&) {}));
    EXPECT_TRUE(log.has(LogLevel::Warn, "cannot listen on TCP " + first.localAddress().toString()));
}

// The TLS path with a stand-in engine: "ciphertext" is every byte with its top bit flipped, a
// client channel opens with the record "HELLO\n", a server channel's handshake
// is done after its first bytes, and a raw '!' breaks the channel.
namespace fake_tls {

std::string scramble(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c ^ 0x80);
    return out;
}

class Channel : public TlsChannel {
public:
    explicit Channel(bool serverSide) : serverSide_(serverSide)
    {
        if (!serverSide) output_ = "HELLO\n";
    }
    bool feed(const char* data, size_t size) override
    {
        std::string_view bytes(data, size);
        if (bytes.find('!') != std::string_view::npos) {
            failed_ = true;
            return false;
        }
        done_ = true;
        plain_ += scramble(bytes);
        return true;
    }
    void read(std::string& plaintext) override
    {
        plaintext += plain_;
        plain_.clear();
    }
    bool write(const char* data, size_t size) override
    {
        output_ += scramble(std::string_view(data, size));
        return true;
    }
    void drainOutput(std::string& outbound) override
    {
        outbound += output_;
        output_.clear();
    }
    bool handshakeDone() const override { return done_ || !serverSide_; }
    bool failed() const override { return failed_; }
    std::string peerDescription() const override { return "fake-peer"; }

private:
    bool serverSide_;
    bool done_ = false;
    bool failed_ = false;
    std::string plain_;
    std::string output_;
};

class Context : public TlsContext {
public:
    std::unique_ptr<TlsChannel> newChannel(bool serverSide, const std::string& serverName) override
    {
        std::lock_guard lock(mutex_);
        names_.push_back(serverName);
        return std::make_unique<Channel>(serverSide);
    }
    std::vector<std::string> names() const
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

} // namespace fake_tls

class TlsStreamTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto config = fastConfig();
        config.tls = context;
        transport = std::make_unique<StreamTransport>(TransportKind::TLS, config);
        ASSERT_TRUE(transport->start(loopback(), [this](SipMessage m, const SipTarget& s) { inbox.push({std::move(m), s}); }));
        transport->setFailureHandler([this](const SipTarget& t) { failures.push(t); });
    }
    void TearDown() override { transport.reset(); }

    LogCapture log;
    std::shared_ptr<fake_tls::Context> context = std::make_shared<fake_tls::Context>();
    Inbox<Received> inbox;
    Inbox<SipTarget> failures;
    std::unique_ptr<StreamTransport> transport;
};

TEST_F(TlsStreamTransportTest, AcceptedConnectionGoesThroughTheChannel)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    auto wire = fake_tls::scramble(request(9));
    ASSERT_TRUE(client->sendAll(wire.data(), wire.size(), 5000));
    ASSERT_TRUE(inbox.waitFor(1));
    auto got = inbox.items()[0];
    EXPECT_EQ(got.message.cseq()->number, 9u);
    EXPECT_EQ(got.source.transport, TransportKind::TLS);
    EXPECT_TRUE(log.has(LogLevel::Debug, "TLS connection #1 established, peer fake-peer"));
    EXPECT_TRUE(log.has(LogLevel::Info, "TLS transport listening on "));

    ASSERT_TRUE(transport->send(message(90), got.source));
    auto answer = readUntil(*client, [](const std::string& d) {
        return fake_tls::scramble(d).find("\r\n\r\n") != std::string::npos;
    });
    EXPECT_NE(fake_tls::scramble(answer).find("CSeq: 90 OPTIONS"), std::string::npos);
}

TEST_F(TlsStreamTransportTest, OutgoingConnectionUsesTheTargetHostAsServerName)
{
    RawServer server;
    SipTarget to;
    to.transport = TransportKind::TLS;
    to.address = server.address;
    to.host = "proxy.example.org";
    ASSERT_TRUE(transport->send(message(11), to));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    auto got = readUntil(*peer, [](const std::string& d) { return d.size() > 6 && fake_tls::scramble(d.substr(6)).find("\r\n\r\n") != std::string::npos; });
    ASSERT_GT(got.size(), 6u);
    EXPECT_EQ(got.substr(0, 6), "HELLO\n");
    EXPECT_NE(fake_tls::scramble(got.substr(6)).find("CSeq: 11 OPTIONS"), std::string::npos);
    EXPECT_EQ(context->names(), std::vector<std::string>{"proxy.example.org"});
}

TEST_F(TlsStreamTransportTest, BrokenChannelClosesAndReports)
{
    auto client = connectTo(transport->localAddress());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendAll("!", 1, 5000));
    ASSERT_TRUE(failures.waitFor(1));
    EXPECT_EQ(failures.items()[0].transport, TransportKind::TLS);
    EXPECT_EQ(failures.items()[0].connectionId, 1u);
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
}

}  // namespace stream_transport_test
} // namespace
} // namespace qvsip
