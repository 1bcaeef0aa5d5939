// The UDP and stream transports against a real SIP peer (sipp) on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TransportTestSupport.h"
#include "foundation/tests/PeerProcess.h"
#include "foundation/SipVia.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "sip/StreamTransport.h"
#include "sip/UdpTransport.h"

namespace qvsip {
namespace {
namespace transport_peer_test {

using namespace std::chrono_literals;
using test::Inbox;
using test::waitUntil;

// Pairs one transport with one sipp process per test, in one of two directions: sipp sends
// requests and the handler replies through answer(), or the test sends OPTIONS built by options()
// and collects sipp's replies. Handlers push what arrives into an Inbox, which the test body waits
// on and then reads. Where sipp is the caller, the transport starts first, because its address
// goes on sipp's command line; where sipp listens, its port must be bound before the first send.
const char* kSipp = "/usr/bin/sipp";

std::string scenario(const char* name)
{
    return std::string(VELMORA_SOURCE_DIR) + "/sip/tests/peer/" + name;
}

SocketAddress loopback(uint16_t port = 0)
{
    // Port 0 leaves the choice of port to the kernel; localAddress() tells which one it picked.
    return *SocketAddress::parse("127.0.0.1", port);
}

// A port that was free a moment ago, for sipp to bind.
uint16_t freePort(bool tcp)
{
    // TCP and UDP ports are separate spaces, so the probe has to be of the protocol sipp will use.
    if (tcp) {
        TcpSocket probe;
        probe.open(false);
        probe.bind(loopback());
        return probe.localAddress().port();
    }
    UdpSocket probe;
    probe.open(false);
    probe.bind(loopback());
    return probe.localAddress().port();
}

// True once sipp has bound the port; read from the kernel's tables, as a
// probing bind at the moment sipp binds would make sipp's own bind fail.
bool portTaken(uint16_t port, bool tcp)
{
    return tcp ? test::tcpPortListening(port) : test::udpPortListed(port);
}

// One sipp run, ended by its own -m count or killed by its pid.
class Sipp : public test::PeerProcess {
public:
    explicit Sipp(std::vector<std::string> args) : PeerProcess("sipp-peer") { start(kSipp, std::move(args)); }
    bool started() const { return running(); }
};

bool haveSipp()
{
    return test::PeerProcess::installed(kSipp);
}

// The number n goes into the branch, From tag, Call-ID and CSeq, so requests with different
// numbers are separate transactions: n = 7 gives branch z9hG4bKpeer7 and CSeq 7. A response
// repeats the CSeq, which lets a test match replies to requests.
std::string options(TransportKind kind, const SocketAddress& local, const SocketAddress& to, int n)
{
    std::string kindText = toString(kind);
    return "OPTIONS sip:peer@" + to.toString() + " SIP/2.0\r\n"
           "Via: SIP/2.0/" + kindText + " " + local.toString() + ";branch=z9hG4bKpeer" + std::to_string(n) + ";rport\r\n"
           "From: <sip:velmora@" + local.toString() + ">;tag=t" + std::to_string(n) + "\r\n"
           "To: <sip:peer@" + to.toString() + ">\r\n"
           "Call-ID: peer-" + std::to_string(n) + "@velmora\r\n"
           "CSeq: " + std::to_string(n) + " OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

struct Received {
    SipMessage message;
    SipTarget source;
};

// The answering side of the tests: every request gets a 200 back the way a
// server transaction would send it.
template <typename Transport>
void answer(Transport& transport, const SipMessage& request, const SipTarget& source)
{
    auto response = SipMessage::createResponse(request, 200, "OK", "velmora");
    SipTarget to = source;
    // Over UDP the reply goes where the request's top Via leads, worked out together with the
    // packet's source. A stream reply keeps the source target as it is, including its
    // connectionId, and so names the connection the request came on.
    if (source.transport == TransportKind::UDP) {
        auto via = request.topVia();
        ASSERT_TRUE(via);
        auto address = viaResponseAddress(*via, source.address);
        ASSERT_TRUE(address);
        to.address = *address;
    }
    EXPECT_TRUE(transport.send(response, to));
}

class TransportPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and gtest then leaves out the test body, so a machine
        // without sipp reports a skip and not a failure.
        if (!haveSipp()) GTEST_SKIP() << "sipp is not installed";
        Logger::instance().setLevel(LogLevel::Warn);
    }
};

TEST_F(TransportPeer, UdpAnswersRequestsFromSipp)
{
    Inbox<Received> inbox;
    UdpTransport transport;
    ASSERT_TRUE(transport.start(loopback(), [&](SipMessage m, const SipTarget& s) {
        // The answer is built from m, so it has to come before the push that moves m away.
        answer(transport, m, s);
        inbox.push({std::move(m), s});
    }));
    Sipp sipp({transport.localAddress().toString(), "-sf", scenario("transport_uac.xml"), "-t", "u1", "-i",
               "127.0.0.1", "-p", std::to_string(freePort(false)), "-m", "50", "-r", "200", "-timeout", "20s",
               "-timeout_error", "-nostdin"});
    ASSERT_TRUE(sipp.started());
    // sipp ends by itself after its 50 calls and exits with 0 only if they all succeeded;
    // -timeout_error turns a run cut off at 20 s into a failure too.
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
    transport.stop();
    // At least 50, not exactly: over UDP a request can be retransmitted, and the handler counts
    // each copy because no transaction layer sits in between.
    ASSERT_GE(inbox.size(), 50u);
    // sipp's Via names its own address and asks for rport: stamped.
    auto first = inbox.items()[0];
    // The port stamped into the Via must be the one the packet came from: a source port of 40000
    // has to show as ;rport=40000.
    EXPECT_NE(first.message.header("Via")->find(";rport=" + std::to_string(first.source.address.port())),
              std::string::npos);
}

TEST_F(TransportPeer, UdpRequestsAreAnsweredBySipp)
{
    uint16_t port = freePort(false);
    Sipp sipp({"-sf", scenario("transport_uas.xml"), "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
               "20", "-timeout", "20s", "-timeout_error", "-nostdin"});
    ASSERT_TRUE(sipp.started());
    // A datagram sent before sipp has bound its port would be lost, and this test sends each
    // request only once.
    ASSERT_TRUE(waitUntil([&] { return portTaken(port, false); }, 20000ms)) << sipp.output();

    Inbox<Received> inbox;
    UdpTransport transport;
    ASSERT_TRUE(transport.start(loopback(), [&](SipMessage m, const SipTarget& s) { inbox.push({std::move(m), s}); }));
    SipTarget to;
    to.address = loopback(port);
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(transport.send(*SipMessage::parse(options(TransportKind::UDP, transport.localAddress(), to.address, i)), to));
    }
    ASSERT_TRUE(inbox.waitFor(20, 10000ms));
    for (const auto& item : inbox.items()) {
        EXPECT_FALSE(item.message.isRequest);
        EXPECT_EQ(item.message.statusCode, 200);
        // Replies must come from the very address and port the requests were sent to.
        EXPECT_EQ(item.source.address, to.address);
    }
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
}

TEST_F(TransportPeer, TcpAnswersPipelinedRequestsOnOneConnection)
{
    Inbox<Received> inbox;
    StreamTransport transport(TransportKind::TCP, StreamTransport::Config{});
    ASSERT_TRUE(transport.start(loopback(), [&](SipMessage m, const SipTarget& s) {
        answer(transport, m, s);
        inbox.push({std::move(m), s});
    }));
    // t1: every call on one connection; at this rate requests follow each
    // other on the stream before the answers come back.
    Sipp sipp({transport.localAddress().toString(), "-sf", scenario("transport_uac.xml"), "-t", "t1", "-i",
               "127.0.0.1", "-p", std::to_string(freePort(true)), "-m", "300", "-r", "1000", "-l", "300",
               "-timeout", "20s", "-timeout_error", "-nostdin"});
    ASSERT_TRUE(sipp.started());
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
    // Exactly 300 here, since SIP does not retransmit requests over a reliable transport; a higher
    // or lower count means the stream was split into messages wrongly.
    ASSERT_EQ(inbox.size(), 300u);
    for (const auto& item : inbox.items()) {
        EXPECT_EQ(item.source.transport, TransportKind::TCP);
        // The transport is new, so sipp's single connection is its number 1, and all 300 requests
        // must carry that number.
        EXPECT_EQ(item.source.connectionId, 1u);
    }
    transport.stop();
}

class TcpToSipp : public TransportPeer {
protected:
    void SetUp() override
    {
        TransportPeer::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before going on.
        if (IsSkipped()) return;
        port = freePort(true);
    }
    void startSipp(int calls)
    {
        sipp = std::make_unique<Sipp>(std::vector<std::string>{
            "-sf", scenario("transport_uas.xml"), "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
            std::to_string(calls), "-timeout", "30s", "-timeout_error", "-nostdin"});
        ASSERT_TRUE(sipp->started());
        ASSERT_TRUE(waitUntil([&] { return portTaken(port, true); }, 20000ms)) << sipp->output();
    }
    void startTransport(StreamTransport::Config config)
    {
        transport = std::make_unique<StreamTransport>(TransportKind::TCP, std::move(config));
        ASSERT_TRUE(transport->start(loopback(), [&](SipMessage m, const SipTarget& s) { inbox.push({std::move(m), s}); }));
        transport->setFailureHandler([&](const SipTarget& t) { failures.push(t); });
        to.transport = TransportKind::TCP;
        to.address = loopback(port);
    }
    // sipp binds its port a moment before it listens: a connect in between is
    // refused and reported, and the first request goes again.
    bool firstExchange()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Counted before the send, so that a failure of this attempt is told apart from those
            // of earlier ones.
            size_t failed = failures.size();
            if (!sendOptions(1)) continue;
            waitUntil([&] { return inbox.size() > 0 || failures.size() > failed; }, 5000ms);
            if (inbox.size() > 0) {
                // Refused attempts stay in the list, and tests compare against this count. After
                // two refusals it is 2, and the next failure is failures.items()[2].
                failuresBefore = failures.size();
                return true;
            }
        }
        return false;
    }
    bool sendOptions(int n)
    {
        return transport->send(*SipMessage::parse(options(TransportKind::TCP, transport->localAddress(), to.address, n)), to);
    }

    uint16_t port = 0;
    size_t failuresBefore = 0;
    // The inboxes are declared before the transport, so they are destroyed after it and outlive
    // the handlers that push into them.
    Inbox<Received> inbox;
    Inbox<SipTarget> failures;
    SipTarget to;
    std::unique_ptr<StreamTransport> transport;
    std::unique_ptr<Sipp> sipp;
};

TEST_F(TcpToSipp, PipelinedRequestsAreAnsweredInOrder)
{
    // A fatal assertion inside a helper returns only from the helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(startSipp(50));
    startTransport(StreamTransport::Config{});
    ASSERT_TRUE(firstExchange());
    // firstExchange has already sent number 1, so 2 to 50 bring the total to the 50 calls sipp
    // waits for before it exits.
    for (int i = 2; i <= 50; ++i) ASSERT_TRUE(sendOptions(i));
    ASSERT_TRUE(inbox.waitFor(50, 10000ms));
    auto items = inbox.items();
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].message.statusCode, 200);
        // Replies must arrive in sending order: index 0 holds CSeq 1 and index 49 holds CSeq 50.
        EXPECT_EQ(items[i].message.cseq()->number, i + 1);
        EXPECT_EQ(items[i].source.connectionId, items[0].source.connectionId);
    }
    EXPECT_EQ(sipp->wait(), 0) << sipp->output();
}

TEST_F(TcpToSipp, KeepAlivesDoNotDisturbThePeer)
{
    // One call more than sent, so sipp keeps the connection open until killed.
    ASSERT_NO_FATAL_FAILURE(startSipp(3));
    auto config = StreamTransport::Config{};
    config.keepAliveSec = 1;
    startTransport(config);
    ASSERT_TRUE(firstExchange());
    // Real time must pass for the keep-alives to go out: two of them.
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(sendOptions(2));
    ASSERT_TRUE(inbox.waitFor(2, 10000ms));
    EXPECT_EQ(inbox.items()[1].message.statusCode, 200);
    // The same connectionId shows that the second request went over the first connection and not
    // over a fresh one.
    EXPECT_EQ(inbox.items()[1].source.connectionId, inbox.items()[0].source.connectionId);
    EXPECT_EQ(failures.size(), failuresBefore);
    transport->stop();
    sipp->kill();
}

TEST_F(TcpToSipp, PeerThatStopsReadingIsReportedAsFailed)
{
    // Far more calls than get answered, so sipp does not reach its count and close the connection
    // itself.
    ASSERT_NO_FATAL_FAILURE(startSipp(1000));
    auto config = StreamTransport::Config{};
    config.writeStallTimeoutMs = 500;
    startTransport(config);
    ASSERT_TRUE(firstExchange());
    uint64_t connection = inbox.items()[0].source.connectionId;
    // A stopped process keeps its sockets open, but nothing reads them: the kernel's buffers fill
    // and the transport's writes stall, with no close or reset to give the peer away.
    sipp->signal(SIGSTOP);

    auto bulk = *SipMessage::parse(options(TransportKind::TCP, transport->localAddress(), to.address, 2));
    bulk.setBody(std::string(100000, 'x'), "text/plain");
    bool refused = false;
    // Up to 2000 messages of 100000 body bytes, about 200 MB, are far more than socket buffers
    // hold; the loop ends at the first send the transport refuses.
    for (int i = 0; i < 2000 && !refused; ++i) refused = !transport->send(bulk, to);
    EXPECT_TRUE(refused);
    ASSERT_TRUE(failures.waitFor(failuresBefore + 1, 10000ms));
    // failuresBefore is the index of the first failure after the exchange, which must name the
    // connection that exchange used.
    EXPECT_EQ(failures.items()[failuresBefore].connectionId, connection);
    EXPECT_EQ(failures.items()[failuresBefore].address, to.address);
    EXPECT_TRUE(waitUntil([&] { return transport->connectionCount() == 0; }));
    transport->stop();
    sipp->kill();
}

}  // namespace transport_peer_test
} // namespace
} // namespace qvsip
