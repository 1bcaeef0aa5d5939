// Instant messages against real peers on loopback: sipp scenarios of our own
// (a MESSAGE we send that a proxy challenges with 407, a MESSAGE sipp sends
// us) and baresip, which sends us a MESSAGE and answers ours.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "MessageTestSupport.h"
#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/TextUtil.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip {
namespace {
namespace message_peer_test {

using namespace std::chrono_literals;
using Listener = test::MessageRecorder<UserAgentListener>;

const char* kBaresip = "/usr/bin/baresip";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// A port of `first` to 25699 free for UDP and TCP; 0 when none is.
uint16_t freePort(uint16_t first) { return test::freePortIn(first, 25700, true); }

UserAgentConfig peerConfig() { return test::withTimers(test::loopbackConfig(), 40ms, 320ms); }

LineConfig lineTo(const std::string& domain) {
    LineConfig line = test::lineTo(domain);
    line.registerEnabled = false;
    return line;
}

// A started user agent with one line for alice at `domain` that does not
// register, and the listener of its message reports.
struct Phone {
    explicit Phone(const std::string& domain, UserAgentConfig config = peerConfig()) : ua(config) {
        ua.setListener(listener);
        started = ua.start();
        lineId = ua.addLine(lineTo(domain));
    }
    uint16_t port() const { return ua.localAddress(TransportKind::UDP).port(); }

    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    UserAgent ua;
    bool started = false;
    int lineId = -1;
};

// sipp on `port` running one scenario once; as a client when a remote
// address is given.
std::unique_ptr<test::SippPeer> startSipp(const char* file, uint16_t port, const std::string& remote = {}) {
    return std::make_unique<test::SippPeer>("velmora-sipp-message",
                                            test::SippRun{.scenario = file, .port = port, .remote = remote});
}

TEST(SippMessage, OurMessageAnswersTheProxyChallenge) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort(25500);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("message_out_challenge_uas.xml", port);
    ASSERT_TRUE(sipp->listening());

    Phone phone("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(phone.started);
    const int id = phone.ua.sendMessage(phone.lineId, "bob", "hello sipp", "");
    ASSERT_GT(id, 0);
    const auto result = phone.listener->waitResult(id, kBound);
    ASSERT_TRUE(result) << sipp->output();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    EXPECT_EQ(phone.listener->resultCount(), 1u);
    phone.ua.stop();
}

TEST(SippMessage, MessageFromSippReachesTheListener) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    Phone phone("127.0.0.1");
    ASSERT_TRUE(phone.started);

    const uint16_t port = freePort(25510);
    ASSERT_NE(port, 0);
    auto sipp = startSipp("message_in_uac.xml", port, "127.0.0.1:" + std::to_string(phone.port()));
    const auto message = phone.listener->waitMessage(1, kBound);
    ASSERT_TRUE(message) << sipp->output();
    EXPECT_EQ(message->lineId, phone.lineId);
    EXPECT_EQ(message->callId, -1);
    EXPECT_EQ(message->fromName, "Sipp Tester");
    EXPECT_EQ(message->from, "sip:sipp@127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(message->contentType, "text/plain;charset=UTF-8");
    EXPECT_EQ(trim(message->body), "hello from sipp");
    EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
    phone.ua.stop();
}

// A 3,000-character text from an account with no transport named (so UDP):
// the MESSAGE goes over TCP to the same address and port (RFC 3261 section
// 18.1.1), and over UDP after all where nothing listens on TCP there.
TEST(SippMessage, LargeMessageGoesOverTcpAndOverUdpWhereTcpIsRefused) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    struct Case {
        const char* name;
        const char* scenario;
        const char* sippTransport;
        uint16_t firstPort;
    };
    const Case cases[] = {
        {"tcp listens", "message_large_tcp_uas.xml", "t1", 25530},
        {"tcp refused", "message_large_udp_uas.xml", "u1", 25540},
    };
    std::string text;
    for (int i = 0; i < 300; ++i) text += "0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = freePort(c.firstPort);
        ASSERT_NE(port, 0);
        test::SippRun run{.scenario = c.scenario, .port = port};
        run.transport = c.sippTransport;
        test::SippPeer sipp("velmora-sipp-large-message", run);
        ASSERT_TRUE(sipp.listening()) << sipp.output();

        UserAgentConfig config = peerConfig();
        config.enableTcp = true;
        Phone phone("127.0.0.1:" + std::to_string(port), config);
        ASSERT_TRUE(phone.started);
        ASSERT_FALSE(lineTo("127.0.0.1").transport.has_value());
        const int id = phone.ua.sendMessage(phone.lineId, "bob", text, "");
        ASSERT_GT(id, 0);
        const auto result = phone.listener->waitResult(id, kBound);
        ASSERT_TRUE(result) << sipp.output();
        EXPECT_EQ(result->status, 200) << sipp.output();
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
        phone.ua.stop();
    }
}

// baresip 1.0 with its contact module: its one contact is our user agent, so
// its "message" command sends us the text. Its menu shows a received text only
// through a terminal interface, which the test has not, so baresip's 200 is
// what tells that it took ours.
void writeBaresipConfig(const std::string& folder, const test::BaresipPorts& ports, uint16_t ourPort) {
    std::ofstream(folder + "/config") << "poll_method\t\tepoll\n"
                                      << "sip_listen\t\t127.0.0.1:" << ports.sip << "\n"
                                      << "net_interface\t\t127.0.0.1\n"
                                      << "module_path\t\t/usr/lib/baresip/modules\n"
                                      << "module\t\t\tg711.so\n"
                                      << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\n"
                                      << "module_app\t\tcontact.so\nmodule_app\t\tmenu.so\n";
    std::ofstream(folder + "/accounts") << "<sip:carol@127.0.0.1>;regint=0\n";
    std::ofstream(folder + "/contacts") << "\"Alice\" <sip:alice@127.0.0.1:" << ourPort << ">\n";
}

TEST(BaresipMessage, MessagesBothWays) {
    if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    Phone phone("127.0.0.1");
    ASSERT_TRUE(phone.started);

    test::PeerProcess baresip("velmora-baresip-message");
    const auto ports = test::startBaresip(baresip, [&](const test::BaresipPorts& block) {
        writeBaresipConfig(baresip.folder(), block, phone.port());
        return baresip.start(kBaresip, {"-f", baresip.folder(), "-t", "30", "-e", "/message hello from baresip"});
    });
    ASSERT_TRUE(ports) << baresip.output();
    const uint16_t port = ports->sip;

    const auto message = phone.listener->waitMessage(1, kBound);
    ASSERT_TRUE(message) << baresip.output();
    EXPECT_EQ(message->lineId, phone.lineId);
    EXPECT_EQ(message->from, "sip:carol@127.0.0.1");
    EXPECT_EQ(message->contentType, "text/plain");
    EXPECT_EQ(message->body, "hello from baresip");

    const int id =
        phone.ua.sendMessage(phone.lineId, "sip:carol@127.0.0.1:" + std::to_string(port), "hello from velmora", "");
    ASSERT_GT(id, 0);
    const auto result = phone.listener->waitResult(id, kBound);
    ASSERT_TRUE(result) << baresip.output();
    EXPECT_EQ(result->status, 200) << baresip.output();
    baresip.stop();
    phone.ua.stop();
}

}  // namespace message_peer_test
}  // namespace
}  // namespace qvsip
