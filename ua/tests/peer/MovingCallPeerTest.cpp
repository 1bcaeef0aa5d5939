// A call whose phone moves to another network: the phone in a namespace of
// its own joined by a veth pair to a "server" namespace where kamailio
// (record-routing outbound proxy) and a far phone (baresip) run. During the
// call the phone's address is deleted and one on another subnet added, the
// default route moved with it, as a laptop that changes networks; the user
// agent notices it by itself. Audio must come back both ways (counted in RTP
// packets: ours received, and the far end's RTCP count of what it got) and
// the far end's hang-up must end the call within seconds, over UDP and TCP to
// the proxy.
//
// The test program sets up the namespaces as root and runs itself again
// inside the phone's, where the user agent lives; the peers run in the
// server's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IncomingTestSupport.h"
#include "MovingHostSupport.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/TransportKind.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"
#include "ua/tests/peer/BaresipControl.h"

namespace qvsip {
namespace {
namespace moving_call_peer_test {

using namespace std::chrono_literals;
using test::MovingHost;

// The prefix of the namespaces the outside run built.
constexpr const char* kInsideVariable = "VELMORA_MOVE_INSIDE";
constexpr uint16_t kSipPort = 5060;
constexpr test::BaresipPorts kFarPorts{.sip = 5070, .control = 4444, .rtpFirst = 10000, .rtpLast = 10100};
constexpr auto kBound = 15s;

bool command(const std::string& name) {
    return test::baresipCommand(MovingHost::kServerAddress, kFarPorts.control, name);
}

// kamailio and baresip in the server's namespace, on the servers' address.
struct ServerSide {
    explicit ServerSide(const MovingHost& host) : host(host) {}
    bool start() {
        if (!host.startKamailio(kamailio)) return false;
        test::writeBaresipConfig(baresip.folder(), MovingHost::kServerAddress, kFarPorts);
        test::writeTone(baresip.folder() + "/tone.wav", 120, 440);
        return host.startInServer(baresip, test::kBaresip, {"-f", baresip.folder(), "-t", "150"}) &&
               calltest::eventually([] { return command("uuid"); }, kBound);
    }
    ~ServerSide() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "kamailio:\n" << kamailio.output() << "\nbaresip:\n" << baresip.output() << "\n";
        }
    }
    const MovingHost& host;
    test::PeerProcess kamailio{"velmora-move-kamailio"};
    test::PeerProcess baresip{"velmora-move-baresip"};
};

struct Phone {
    explicit Phone(TransportKind transport) : ua(config(transport)), listener(std::make_shared<incomingtest::CallListener>()) {
        ua.setListener(listener);
        started = ua.start();
        LineConfig line;
        line.user = "alice";
        line.registerEnabled = false;
        line.proxy = std::string(MovingHost::kServerAddress) + ":" + std::to_string(kSipPort);
        line.transport = transport;
        lineId = ua.addLine(line);
    }
    ~Phone() { ua.stop(); }
    static UserAgentConfig config(TransportKind transport) {
        UserAgentConfig c;
        // Any address: the sockets stay when the host's address goes.
        c.bindAddress = "0.0.0.0";
        c.port = kSipPort;
        c.enableTcp = transport == TransportKind::TCP;
        c.useDns = false;
        c.t1 = 500ms;
        c.t2 = 4000ms;
        return c;
    }
    UserAgent ua;
    std::shared_ptr<incomingtest::CallListener> listener;
    int lineId = -1;
    bool started = false;
};

struct Counted {
    uint64_t received = 0;
    uint32_t farHighest = 0;  // the far end's RTCP: the highest sequence it got
};

Counted counted(MediaSession& media) {
    const RtpStats stats = media.rtpSession().stats();
    return {stats.packetsReceived, stats.hasRemoteReport ? stats.remoteReport.extendedHighestSequence : 0};
}

// Speaks and listens, up to `limit` of media time, until both ways carried
// `packets` more than at the start (the far end's count needs a report from
// before and one after); false when they did not.
bool audioBothWays(MediaSession& media, uint64_t packets, std::chrono::milliseconds limit, std::string& seen) {
    Counted before = counted(media);
    Counted now = before;
    std::vector<int16_t> block(160);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 20 < 10 ? 6000 : -6000);
    auto next = std::chrono::steady_clock::now();
    for (auto spoken = 0ms; spoken < limit; spoken += 20ms) {
        media.writeAudio(block.data(), block.size());
        std::vector<int16_t> heard(160);
        media.readAudio(heard.data(), heard.size());
        now = counted(media);
        if (before.farHighest == 0) before.farHighest = now.farHighest;
        if (before.farHighest != 0 && now.received >= before.received + packets &&
            now.farHighest >= before.farHighest + packets) {
            return true;
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    seen = "received " + std::to_string(now.received - before.received) + ", far end's count " +
           std::to_string(now.farHighest) + " from " + std::to_string(before.farHighest);
    return false;
}

// Outside: builds the namespaces and runs `filter` again inside the phone's.
void runInsidePhone(const char* filter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {test::kIpTool, test::kKamailio, test::kBaresip}) {
        if (!test::PeerProcess::installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    MovingHost host("vmov");
    std::string output;
    if (!host.build(output)) GTEST_SKIP() << "cannot build the namespaces here: " << output;
    const std::vector<std::string> again = test::selfAgainArgs(filter, {std::string(kInsideVariable) + "=" + host.prefix()});
    ASSERT_FALSE(again.empty());
    test::PeerProcess inside("velmora-move-phone");
    ASSERT_TRUE(inside.start(test::kIpTool, MovingHost::inNamespace(host.phone(), "/usr/bin/env", again)));
    const int code = inside.wait(240s);
    EXPECT_EQ(code, 0) << inside.output();
    std::istringstream lines(inside.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[ MEASURED ]")) std::cout << line << std::endl;
    }
}

// The call's offer names the host's new address and its refresh was answered.
bool refreshedTo(UserAgent& ua, int callId, const std::string& address) {
    return ua.core()->loop.invoke([&] {
        const UserAgent::Impl::Call* call = ua.core()->findCall(callId);
        return call != nullptr && call->advertisedHost == address && !call->offerPending && !call->addressRefreshDue;
    });
}

void callMovesAndEnds(TransportKind transport) {
    MovingHost host(MovingHost::Joined{}, std::getenv(kInsideVariable));
    ServerSide peers(host);
    ASSERT_TRUE(peers.start()) << peers.kamailio.output() << peers.baresip.output();
    Phone phone(transport);
    ASSERT_TRUE(phone.started);
    const int callId = phone.ua.makeCall(phone.lineId, std::string("sip:bob@") + MovingHost::kServerAddress + ":" +
                                                           std::to_string(kFarPorts.sip));
    ASSERT_GT(callId, 0);
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        command("accept");
        answered = phone.listener->waitState(callId, CallState::Connected, 1500ms).has_value();
    }
    ASSERT_TRUE(answered);
    const auto media = phone.ua.callMedia(callId);
    ASSERT_TRUE(media);
    std::string seen;
    // RTCP comes every few seconds: up to 20 s of media time.
    ASSERT_TRUE(audioBothWays(*media, 50, 20s, seen)) << "before the move: " << seen;

    std::string output;
    ASSERT_TRUE(host.move(&output)) << output;
    // The user agent's own watch notices the move within a few seconds.
    const auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(calltest::eventually([&] { return refreshedTo(phone.ua, callId, host.phoneAddress()); }, kBound))
        << "the call did not tell the far end the new address";
    std::cout << "[ MEASURED ] " << toString(transport) << ": the refresh answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved).count()
              << " ms after the move" << std::endl;
    EXPECT_TRUE(audioBothWays(*media, 50, 20s, seen)) << "after the move: " << seen;

    ASSERT_TRUE(command("hangup"));
    EXPECT_TRUE(phone.listener->waitState(callId, CallState::Terminated, 10s)) << "the far end's BYE did not end it";
}

TEST(MovingCallPeer, ACallOverUdpFollowsThePhoneToAnotherNetwork) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsidePhone("MovingCallPeer.ACallOverUdp*");
    callMovesAndEnds(TransportKind::UDP);
}

TEST(MovingCallPeer, ACallOverTcpFollowsThePhoneToAnotherNetwork) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsidePhone("MovingCallPeer.ACallOverTcp*");
    callMovesAndEnds(TransportKind::TCP);
}

}  // namespace moving_call_peer_test
}  // namespace
}  // namespace qvsip
