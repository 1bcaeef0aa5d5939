// The transaction layer over the real UDP transport against sipp on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportTestSupport.h"
#include "foundation/tests/PeerProcess.h"
#include "foundation/EventLoop.h"
#include "foundation/Random.h"
#include "foundation/UdpSocket.h"
#include "sip/Digest.h"
#include "sip/SipTransactionLayer.h"
#include "sip/TransportTable.h"
#include "sip/UdpTransport.h"

namespace qvsip {
namespace {
namespace transaction_peer_test {

using namespace std::chrono_literals;

const char* kSippPath = "/usr/bin/sipp";

std::string scenarioFile(const char* name) {
    return std::string(VELMORA_SOURCE_DIR) + "/sip/tests/peer/" + name;
}

SocketAddress loopbackAddress(uint16_t port = 0) { return *SocketAddress::parse("127.0.0.1", port); }

uint16_t freeUdpPort() {
    UdpSocket probe;
    probe.open(false);
    probe.bind(loopbackAddress());
    return probe.localAddress().port();
}

// One sipp run; killed by its pid when it outlives the test.
class SippRun : public test::PeerProcess {
public:
    explicit SippRun(std::vector<std::string> args) : PeerProcess("sipp-transaction") { start(kSippPath, std::move(args)); }
};

// Forwards to a UDP transport and remembers what went out (loop thread writes,
// the test thread reads through invoke).
class RecordingUdp : public SipTransport {
public:
    TransportKind transport() const override { return TransportKind::UDP; }
    bool send(const SipMessage& message, const SipTarget& target) override {
        sent.push_back(message.isRequest ? message.method : std::to_string(message.statusCode));
        messages.push_back(message);
        return udp.send(message, target);
    }
    SocketAddress localAddress() const override { return udp.localAddress(); }
    void stop() override { udp.stop(); }
    UdpTransport udp;
    std::vector<std::string> sent;
    std::vector<SipMessage> messages;
};

// A user agent in miniature: loop, UDP transport and transaction layer with
// small timers (T1 50 ms, so 64 x T1 is 3.2 s).
class MiniAgent {
public:
    MiniAgent() : loop_("qvsip-ua") {
        loop_.start();
        auto recording = std::make_unique<RecordingUdp>();
        udp_ = recording.get();
        started_ = recording->udp.start(loopbackAddress(), [this](SipMessage message, const SipTarget& source) {
            loop_.post([this, message = std::move(message), source] {
                if (layer_) layer_->onMessage(message, source);
            });
        });
        table_.set(std::move(recording));
        loop_.invoke([this] { layer_ = std::make_unique<SipTransactionLayer>(loop_, table_, SipTimers{50, 200, 250}); });
    }
    ~MiniAgent() {
        // The layer goes first, on the loop: whatever it sent is done before
        // the sockets close, and late messages find no layer.
        loop_.invoke([this] { layer_.reset(); });
        table_.stopAll();
        loop_.stop();
    }
    bool started() const { return started_; }
    uint16_t port() const { return udp_->localAddress().port(); }
    EventLoop& loop() { return loop_; }
    SipTransactionLayer& layer() { return *layer_; }
    std::vector<std::string> sent() {
        return loop_.invoke([this] { return udp_->sent; });
    }
    std::vector<SipMessage> sentMessages() {
        return loop_.invoke([this] { return udp_->messages; });
    }

    SipMessage invite(uint16_t peerPort) const {
        const std::string local = "127.0.0.1:" + std::to_string(udp_->localAddress().port());
        const std::string remote = "127.0.0.1:" + std::to_string(peerPort);
        SipMessage m = SipMessage::makeRequest("INVITE", *SipUri::parse("sip:peer@" + remote));
        m.addHeader("Via", "SIP/2.0/UDP " + local + ";branch=" + newBranch());
        m.addHeader("Max-Forwards", "70");
        m.addHeader("From", "<sip:velmora@" + local + ">;tag=" + randomToken(10));
        m.addHeader("To", "<sip:peer@" + remote + ">");
        m.addHeader("Call-ID", randomToken(24) + "@velmora");
        m.addHeader("CSeq", "31 INVITE");
        m.addHeader("Contact", "<sip:velmora@" + local + ">");
        return m;
    }

private:
    EventLoop loop_;
    TransportTable table_;
    RecordingUdp* udp_ = nullptr;
    std::unique_ptr<SipTransactionLayer> layer_;
    bool started_ = false;
};

SipTarget udpTarget(uint16_t port) {
    SipTarget t;
    t.address = loopbackAddress(port);
    return t;
}

// Starts sipp as a UAS on a free port and waits (bounded) until it listens.
std::unique_ptr<SippRun> startUas(const char* scenario, uint16_t& port) {
    port = freeUdpPort();
    auto sipp = std::make_unique<SippRun>(std::vector<std::string>{
        "-sf", scenarioFile(scenario), "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
        "-timeout", "20s", "-timeout_error", "-nostdin"});
    test::waitUntil([&] { return test::udpPortListed(port); }, 10000ms);
    return sipp;
}

// The silent-name-server runs: this program again, in mount and network
// namespaces of its own whose /etc/resolv.conf names 127.0.0.1, where a socket
// takes every query and answers none.
constexpr const char* kSilentDnsVariable = "VELMORA_SILENT_DNS";

bool insideSilentDns() { return std::getenv(kSilentDnsVariable) != nullptr; }

bool canMakeSilentDns() { return test::canUnshareWithNameServer(); }

// Runs the current test in the namespaces; its exit code (-1 when it did not
// end in time) and its output.
int runCurrentTestWithSilentDns(std::string& output) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    return test::rerunWithLoopbackNameServer(filter, "", kSilentDnsVariable, output, 90s);
}

class TransactionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(kSippPath)) GTEST_SKIP() << "sipp is not installed";
    }
};

TEST_F(TransactionPeer, SilentUasGetsRetransmissionsThenTheClientTimesOut) {
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    uint16_t port = 0;
    auto sipp = startUas("transaction_silent_uas.xml", port);
    std::promise<bool> ended;
    auto endedF = ended.get_future();
    agent.loop().invoke([&] {
        agent.layer().sendRequest(agent.invite(port), udpTarget(port),
                                  [&](const SipMessage* r) { ended.set_value(r == nullptr); });
    });
    ASSERT_EQ(endedF.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(endedF.get()); // null: Timer B
    // 0, 50, 150, 350, 750, 1550 and 3150 ms before Timer B at 3200 ms. Each
    // Timer A runs from the send before it, Timer B from the first: where the
    // loaded machine ran the six timers more than 50 ms late in all, Timer B
    // comes before the seventh.
    const auto sent = agent.sent();
    EXPECT_GE(sent.size(), 6u);
    EXPECT_LE(sent.size(), 7u);
    EXPECT_EQ(sent, std::vector<std::string>(sent.size(), "INVITE"));
    EXPECT_EQ(sipp->wait(), 0) << sipp->output();
}

TEST_F(TransactionPeer, ProvisionalOnlyStopsRetransmissions) {
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    uint16_t port = 0;
    auto sipp = startUas("transaction_trying_uas.xml", port);
    std::promise<void> provisional;
    auto provisionalF = provisional.get_future();
    bool gotOne = false;
    std::vector<int> statuses; // loop thread only
    agent.loop().invoke([&] {
        agent.layer().sendRequest(agent.invite(port), udpTarget(port), [&](const SipMessage* r) {
            statuses.push_back(r ? r->statusCode : 0);
            if (!gotOne) {
                gotOne = true;
                provisional.set_value();
            }
        });
    });
    ASSERT_EQ(provisionalF.wait_for(20s), std::future_status::ready);
    const auto sentAtProvisional = agent.sent().size();
    // Well past Timer B (3.2 s): nothing more goes out and no time-out comes.
    EXPECT_EQ(sipp->wait(), 0) << sipp->output();
    std::this_thread::sleep_for(1200ms);
    const auto sent = agent.sent();
    EXPECT_LE(sent.size(), sentAtProvisional + 1); // one may have crossed the 100 on the wire
    const auto seen = agent.loop().invoke([&] { return statuses; });
    for (int status : seen) EXPECT_EQ(status, 100);
    EXPECT_EQ(agent.loop().invoke([&] { return agent.layer().clientCount(); }), 1u);
}

TEST_F(TransactionPeer, BusyIsAcknowledgedWithItsToTagAndAgainWhenRepeated) {
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    uint16_t port = 0;
    auto sipp = startUas("transaction_busy_uas.xml", port);
    std::vector<int> statuses;
    agent.loop().invoke([&] {
        agent.layer().sendRequest(agent.invite(port), udpTarget(port),
                                  [&](const SipMessage* r) { statuses.push_back(r ? r->statusCode : 0); });
    });
    EXPECT_EQ(sipp->wait(), 0) << sipp->output();
    auto acks = [&] {
        std::vector<SipMessage> out;
        for (auto& m : agent.sentMessages())
            if (m.isRequest && m.method == "ACK") out.push_back(m);
        return out;
    };
    EXPECT_TRUE(test::waitUntil([&] { return acks().size() >= 2; }, 10000ms));
    const auto sentAcks = acks();
    ASSERT_EQ(sentAcks.size(), 2u);
    EXPECT_EQ(sentAcks[0], sentAcks[1]);
    EXPECT_NE(sentAcks[1].header("To").value_or("").find("tag=busy77"), std::string::npos);
    EXPECT_EQ(sentAcks[1].header("CSeq"), std::optional<std::string>("31 ACK"));
    EXPECT_EQ(agent.loop().invoke([&] { return statuses; }), std::vector<int>{486});
}

TEST_F(TransactionPeer, UacThatNeverAcknowledgesEndsByTimerH) {
    test::LogCapture log("Transaction");
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    agent.loop().invoke([&] {
        agent.layer().requestHandler = [&](const SipMessage& r, const SipTarget&, const std::string& key) {
            if (r.method == "INVITE")
                agent.layer().sendResponse(key, SipMessage::createResponse(r, 486, "", "velmora1"));
        };
    });
    SippRun sipp({"127.0.0.1:" + std::to_string(agent.port()), "-sf", scenarioFile("transaction_no_ack_uac.xml"),
                  "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(freeUdpPort()), "-m", "1", "-timeout", "20s",
                  "-timeout_error", "-nostdin"});
    EXPECT_TRUE(test::waitUntil([&] { return log.has(LogLevel::Warn, "no ACK received for final response "); },
                                20000ms));
    EXPECT_EQ(agent.loop().invoke([&] { return agent.layer().serverCount(); }), 0u);
    const auto sent = agent.sent();
    // The 486 at 0 ms, then Timer G at 50, 150, 350, 550 ... up to 3.2 s.
    EXPECT_GE(std::count(sent.begin(), sent.end(), "486"), 10);
    EXPECT_EQ(sipp.wait(), 0) << sipp.output();
}

TEST_F(TransactionPeer, ChallengeIsAnsweredWithTheRightDigest) {
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    uint16_t port = 0;
    auto sipp = startUas("transaction_digest_uas.xml", port);
    const std::string local = "127.0.0.1:" + std::to_string(agent.port());
    const std::string remote = "127.0.0.1:" + std::to_string(port);
    auto makeRegister = [&](std::uint32_t cseq) {
        SipMessage m = SipMessage::makeRequest("REGISTER", *SipUri::parse("sip:" + remote));
        m.addHeader("Via", "SIP/2.0/UDP " + local + ";branch=" + newBranch());
        m.addHeader("Max-Forwards", "70");
        m.addHeader("From", "<sip:alice@" + remote + ">;tag=regtag1");
        m.addHeader("To", "<sip:alice@" + remote + ">");
        m.addHeader("Call-ID", "register-1@velmora");
        m.addHeader("CSeq", std::to_string(cseq) + " REGISTER");
        m.addHeader("Contact", "<sip:alice@" + local + ">");
        m.addHeader("Expires", "60");
        return m;
    };
    std::promise<int> finalStatus;
    auto finalF = finalStatus.get_future();
    agent.loop().invoke([&] {
        agent.layer().sendRequest(makeRegister(1), udpTarget(port), [&](const SipMessage* r) {
            if (!r || r->statusCode != 401) {
                finalStatus.set_value(r ? r->statusCode : 0);
                return;
            }
            const auto challenge = parseDigestChallenge(r->header("WWW-Authenticate").value_or(""), false);
            if (!challenge) {
                finalStatus.set_value(-1);
                return;
            }
            SipMessage retry = makeRegister(2);
            DigestCredentials credentials;
            credentials.username = "alice";
            credentials.password = "s3cret-pw";
            credentials.method = "REGISTER";
            credentials.uri = retry.requestUri.toString();
            credentials.nonceCount = 1;
            retry.addHeader("Authorization", buildDigestAuthorization(*challenge, credentials));
            // A new transaction from inside the first one's callback.
            agent.layer().sendRequest(retry, udpTarget(port), [&](const SipMessage* second) {
                if (!second || second->statusCode >= 200) finalStatus.set_value(second ? second->statusCode : 0);
            });
        });
    });
    ASSERT_EQ(finalF.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(finalF.get(), 200);
    EXPECT_EQ(sipp->wait(), 0) << sipp->output();
}

// A Via "received" that is a name (RFC 3261 allows only an address there) or
// a sent-by name must never send the event loop to the resolver: with a name
// server that never answers, each request is answered in the order sent, the
// good one after the bad ones in bounded time, and no query leaves at all.
TEST(TransactionSilentDns, NamesInTheViaNeverWaitForTheResolver) {
    if (!insideSilentDns()) {
        if (!canMakeSilentDns()) GTEST_SKIP() << "needs root, unshare, mount and ip for a private name server";
        std::string output;
        EXPECT_EQ(runCurrentTestWithSilentDns(output), 0) << output;
        return;
    }
    UdpSocket nameServer;
    ASSERT_TRUE(nameServer.open(false));
    ASSERT_TRUE(nameServer.bind(loopbackAddress(53)));
    MiniAgent agent;
    ASSERT_TRUE(agent.started());
    agent.loop().invoke([&] {
        agent.layer().requestHandler = [&](const SipMessage& r, const SipTarget&, const std::string& key) {
            if (!key.empty()) agent.layer().sendResponse(key, SipMessage::createResponse(r, 200, "", "silent1"));
        };
    });
    UdpSocket client;
    ASSERT_TRUE(client.open(false));
    ASSERT_TRUE(client.bind(loopbackAddress()));
    const std::string self = client.localAddress().toString();
    const std::string port = std::to_string(client.localAddress().port());
    const std::vector<std::pair<std::string, std::string>> vias = {
        {"z9hG4bKname1", self + ";received=stall-one.example.test"},
        {"z9hG4bKname2", self + ";rport=" + port + ";received=stall-two.example.test"},
        {"z9hG4bKname3", "stall-three.example.test:" + port + ";rport"},
        {"z9hG4bKgood", self + ";rport"},
    };
    const std::string agentAddress = "127.0.0.1:" + std::to_string(agent.port());
    for (const auto& [branch, via] : vias) {
        const std::string text = "OPTIONS sip:agent@" + agentAddress + " SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP " + via + ";branch=" + branch + "\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "From: <sip:peer@" + self + ">;tag=p1\r\n"
                                 "To: <sip:agent@" + agentAddress + ">\r\n"
                                 "Call-ID: " + branch + "@peer\r\n"
                                 "CSeq: 1 OPTIONS\r\n"
                                 "Content-Length: 0\r\n\r\n";
        ASSERT_TRUE(client.sendTo(text.data(), text.size(), *SocketAddress::parse("127.0.0.1", agent.port())));
    }
    // Half the resolver's own wait (5 s, twice): a stalled loop cannot answer in time.
    std::vector<std::string> answered;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<char> buffer(65536);
    while (answered.size() < vias.size() && std::chrono::steady_clock::now() < deadline) {
        SocketAddress from;
        const int n = client.recvFrom(buffer.data(), buffer.size(), from, 100);
        if (n <= 0) continue;
        const auto response = SipMessage::parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!response || response->isRequest || !response->topVia()) continue;
        answered.push_back(findParam(response->topVia()->params, "branch").value_or(""));
    }
    std::vector<std::string> sent;
    for (const auto& via : vias) sent.push_back(via.first);
    EXPECT_EQ(answered, sent);
    int queries = 0;
    SocketAddress from;
    while (nameServer.recvFrom(buffer.data(), buffer.size(), from, 0) > 0) ++queries;
    EXPECT_EQ(queries, 0);
}

}  // namespace transaction_peer_test
} // namespace
} // namespace qvsip
