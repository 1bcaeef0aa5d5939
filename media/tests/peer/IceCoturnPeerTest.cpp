// Gathering against a real STUN server: coturn in STUN-only mode on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IceTestSupport.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "media/tests/peer/CoturnPeer.h"

namespace qvsip {
namespace {
namespace ice_coturn_peer_test {

using namespace icetest;
using test::Coturn;

bool haveIpv6Loopback() {
    UdpSocket probe;
    return probe.open(true) && probe.bind(*SocketAddress::parse("::1", 0));
}

// One agent whose sockets are served by a pump thread, like an RTP worker.
class GatheringEndpoint {
public:
    GatheringEndpoint(IceConfig config, const char* bindAddress, bool ipv6) {
        socket_.open(ipv6);
        socket_.bind(*SocketAddress::parse(bindAddress, 0));
        agent = std::make_shared<IceAgent>(std::move(config), 1, true,
                                           [this](int, const uint8_t* d, size_t n, const SocketAddress& to) {
                                               return socket_.sendTo(d, n, to);
                                           });
        agent->setOnGatheringDone([this] {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        });
        pump_ = std::thread([this] {
            uint8_t buffer[1500];
            while (!stop_) {
                SocketAddress from;
                const int n = socket_.recvFrom(buffer, sizeof buffer, from, 10);
                if (n > 0) agent->handlePacket(1, buffer, size_t(n), from);
                agent->tick(std::chrono::steady_clock::now());
            }
        });
    }
    ~GatheringEndpoint() {
        stop_ = true;
        pump_.join();
    }

    SocketAddress base() const { return socket_.localAddress(); }

    bool waitDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_; });
    }

    std::shared_ptr<IceAgent> agent;

private:
    UdpSocket socket_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// Another program took the port coturn was to use before it started: it
// starts on another.
TEST(IceCoturn, StartsAgainOnAnotherPortWhenItsPortIsTaken) {
    if (!Coturn::available()) GTEST_SKIP() << "turnserver not installed";
    Coturn coturn;
    const uint16_t first = coturn.port();
    UdpSocket taken;
    ASSERT_TRUE(taken.open(false) && taken.bind(*SocketAddress::parse("127.0.0.1", first)));
    ASSERT_TRUE(coturn.start(false)) << coturn.output();
    EXPECT_NE(coturn.port(), first);
}

TEST(IceCoturn, GathersServerReflexiveCandidate) {
    if (!Coturn::available()) GTEST_SKIP() << "turnserver not installed";
    Coturn coturn;
    ASSERT_TRUE(coturn.start(false)) << coturn.output();

    IceConfig config;
    config.stunServers = {"127.0.0.1:" + std::to_string(coturn.port())};
    config.gatheringTimeoutMs = 5000;
    // A wildcard base: the host candidates are the interface addresses, while
    // the server sees the request come from loopback.
    GatheringEndpoint endpoint(config, "0.0.0.0", false);
    endpoint.agent->gather({endpoint.base()});
    ASSERT_TRUE(endpoint.waitDone(std::chrono::seconds(10)));

    const auto transactions = IceAgentTestPeer::gatherTransactions(*endpoint.agent);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_TRUE(transactions[0].done);  // answered before the time-out

    const auto candidates = endpoint.agent->localCandidates();
    const auto mapped = *SocketAddress::parse("127.0.0.1", endpoint.base().port());
    bool loopbackIsHost = false;
    const IceCandidate* srflx = nullptr;
    for (const auto& c : candidates) {
        if (c.type == IceCandidateType::Host && c.address == mapped) loopbackIsHost = true;
        if (c.type == IceCandidateType::ServerReflexive) srflx = &c;
    }
    if (loopbackIsHost) {
        EXPECT_EQ(srflx, nullptr);  // the server saw a host address: no NAT
    } else {
        ASSERT_NE(srflx, nullptr);
        EXPECT_EQ(srflx->address, mapped);
        EXPECT_EQ(srflx->relatedAddress, candidates.front().address);
        EXPECT_EQ(srflx->foundation, iceFoundation("srflx", candidates.front().address.ipString(),
                                                   config.stunServers[0]));
        EXPECT_EQ(endpoint.agent->defaultCandidate(1)->address, mapped);
    }
}

TEST(IceCoturn, SameAddressAddsNoCandidate) {
    if (!Coturn::available()) GTEST_SKIP() << "turnserver not installed";
    Coturn coturn;
    ASSERT_TRUE(coturn.start(false)) << coturn.output();
    IceConfig config;
    config.stunServers = {"127.0.0.1:" + std::to_string(coturn.port())};
    GatheringEndpoint endpoint(config, "127.0.0.1", false);
    endpoint.agent->gather({endpoint.base()});
    ASSERT_TRUE(endpoint.waitDone(std::chrono::seconds(10)));
    EXPECT_TRUE(IceAgentTestPeer::gatherTransactions(*endpoint.agent).at(0).done);
    const auto candidates = endpoint.agent->localCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].type, IceCandidateType::Host);
}

TEST(IceCoturn, BracketedIpv6ServerWithPort) {
    if (!Coturn::available()) GTEST_SKIP() << "turnserver not installed";
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    Coturn coturn;
    ASSERT_TRUE(coturn.start(true)) << coturn.output();
    IceConfig config;
    config.stunServers = {"[::1]:" + std::to_string(coturn.port())};
    config.gatheringTimeoutMs = 5000;
    GatheringEndpoint endpoint(config, "::1", true);
    endpoint.agent->gather({endpoint.base()});
    ASSERT_TRUE(endpoint.waitDone(std::chrono::seconds(10)));
    const auto transactions = IceAgentTestPeer::gatherTransactions(*endpoint.agent);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0].server.toString(), "[::1]:" + std::to_string(coturn.port()));
    EXPECT_TRUE(transactions[0].done);  // the server on that port answered
}

}  // namespace ice_coturn_peer_test
}  // namespace
}  // namespace qvsip
