// A phone registered at kamailio whose laptop sleeps and wakes on another
// network: its process stopped (as a sleep looks to it), its address moved to
// another subnet, the process continued. Over UDP and TCP it must register
// again from the new address at once (a TCP connection from the old one is
// dead: nothing written into it arrives), and a call through kamailio soon
// after must reach it.
//
// The test program sets up the namespaces as root and runs itself again in
// the phone's, in a session of its own so that it can be stopped alone; that
// run reports what its user agent sees on its output.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IncomingTestSupport.h"
#include "MovingHostSupport.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"

namespace qvsip {
namespace {
namespace moving_host_peer_test {

using namespace std::chrono_literals;
using test::MovingHost;

constexpr const char* kPhoneVariable = "VELMORA_MOVING_PHONE";
constexpr const char* kSetsid = "/usr/bin/setsid";
constexpr const char* kEnv = "/usr/bin/env";
constexpr uint16_t kSippPort = 5070;
constexpr uint16_t kSippMediaPort = 6000;
// How long the laptop sleeps.
constexpr auto kStopped = 3s;
// The bound of the waits: generous for a loaded machine; what is measured
// is printed.
constexpr auto kBound = 20s;

// ---- the phone's run, inside its namespace ----

// Prints each registration report and call state as one line "PHONE ...",
// and answers every call.
class PhoneListener : public incomingtest::CallListener {
public:
    void onRegistrationState(int, RegistrationState state, int status, const std::string&) override {
        std::cout << "PHONE registration " << toString(state) << " " << status << std::endl;
    }
    void onCallState(const CallInfo& info, int status, const std::string& reason) override {
        std::cout << "PHONE call " << toString(info.state) << std::endl;
        incomingtest::CallListener::onCallState(info, status, reason);
    }
};

TEST(MovingHostPeer, PhoneSide) {
    const char* transport = std::getenv(kPhoneVariable);
    if (transport == nullptr) GTEST_SKIP() << "run by the tests below, in the phone's namespace";
    const bool tcp = std::string(transport) == "tcp";
    UserAgentConfig config;
    config.bindAddress = "0.0.0.0";
    config.port = 5060;
    config.enableTcp = tcp;
    config.useDns = false;
    UserAgent ua(config);
    auto listener = std::make_shared<PhoneListener>();
    listener->setOnIncoming([&ua](const CallInfo& info) { ua.answerCall(info.id); });
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    LineConfig line;
    line.user = "alice";
    line.domain = std::string(MovingHost::kServerAddress) + ":5060";
    if (tcp) line.transport = TransportKind::TCP;
    ASSERT_GT(ua.addLine(line), 0);
    // Ended by the test, by its pid.
    std::this_thread::sleep_for(300s);
}

// ---- the test, outside ----

// The phone's run: the test program again, in the phone's namespace and a
// session of its own.
class PhoneProcess : public test::PeerProcess {
public:
    PhoneProcess(const MovingHost& host, const std::string& transport) : PeerProcess("velmora-moving-phone") {
        const std::vector<std::string> again =
            test::selfAgainArgs("MovingHostPeer.PhoneSide", {std::string(kPhoneVariable) + "=" + transport});
        if (again.empty()) return;
        std::vector<std::string> args = MovingHost::inNamespace(host.phone(), kEnv, again);
        args.insert(args.begin(), test::kIpTool);
        started_ = start(kSetsid, std::move(args));
    }
    ~PhoneProcess() { kill(); }
    bool started() const { return started_; }

    size_t count(const std::string& line) const {
        std::istringstream lines(output());
        size_t n = 0;
        for (std::string each; std::getline(lines, each);) n += each == line ? 1 : 0;
        return n;
    }
    // Until the n-th such line, bounded; the time it took.
    std::optional<std::chrono::milliseconds> waitLine(const std::string& line, size_t n) const {
        const auto from = std::chrono::steady_clock::now();
        if (!test::waitUntil([&] { return count(line) >= n; }, kBound)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }

private:
    bool started_ = false;
};

// sipp in the server's namespace calls alice through kamailio: our phone must
// be reached, answer, and end the call at sipp's BYE.
void expectCallReachesPhone(const MovingHost& host, const PhoneProcess& phone, const std::string& transport) {
    test::PeerProcess sipp("velmora-moving-sipp");
    const std::string server = MovingHost::kServerAddress;
    ASSERT_TRUE(sipp.start(test::kIpTool,
                           MovingHost::inNamespace(
                               host.server(), test::kSipp,
                               {server + ":5060", "-sf", std::string(VELMORA_SOURCE_DIR) + "/ua/tests/peer/call_in_offer_uac.xml",
                                "-t", transport == "tcp" ? "t1" : "u1", "-i", server, "-p", std::to_string(kSippPort),
                                "-mi", server, "-mp", std::to_string(kSippMediaPort), "-m", "1", "-timeout", "15s",
                                "-timeout_error", "-nostdin"})));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    EXPECT_TRUE(phone.waitLine("PHONE call Connected", 1)) << phone.output();
    EXPECT_TRUE(phone.waitLine("PHONE call Terminated", 1)) << phone.output();
}

TEST(MovingHostPeer, StoppedMovedAndContinuedRegistersAtOnceAndIsReached) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {test::kIpTool, test::kKamailio, test::kSipp, kSetsid, kEnv}) {
        if (!test::PeerProcess::installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        MovingHost host("vmove");
        std::string output;
        ASSERT_TRUE(host.build(output)) << output;
        test::PeerProcess kamailio("velmora-moving-kamailio");
        ASSERT_TRUE(host.startKamailio(kamailio)) << kamailio.output();

        PhoneProcess phone(host, transport);
        ASSERT_TRUE(phone.started());
        ASSERT_TRUE(phone.waitLine("PHONE registration Registered 200", 1)) << phone.output();

        // The laptop sleeps, and wakes on another network.
        phone.signal(SIGSTOP);
        ASSERT_TRUE(host.move(&output)) << output;
        std::this_thread::sleep_for(kStopped);
        phone.signal(SIGCONT);
        const auto woke = std::chrono::steady_clock::now();

        const auto registered = phone.waitLine("PHONE registration Registered 200", 2);
        ASSERT_TRUE(registered) << phone.output() << "\n" << kamailio.output();
        std::cout << "[ MEASURED ] " << transport << ": registered again " << registered->count()
                  << " ms after waking" << std::endl;

        // A call five seconds after the wake reaches the phone where it is now.
        std::this_thread::sleep_until(woke + 5s);
        expectCallReachesPhone(host, phone, transport);
        phone.kill();
        kamailio.stop();
    }
}

}  // namespace moving_host_peer_test
}  // namespace
}  // namespace qvsip
