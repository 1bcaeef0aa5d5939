// Servers that failed lately come last in new requests' targets, for a while.

#include "ua/ServerHoldOff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace server_hold_off_test {

using namespace std::chrono_literals;
using Clock = ServerHoldOff::Clock;

SipTarget server(const char* address, uint16_t port, TransportKind kind = TransportKind::UDP) {
    SipTarget target;
    target.transport = kind;
    target.address = *SocketAddress::parse(address, port);
    return target;
}

std::vector<uint16_t> ports(const std::vector<SipTarget>& targets) {
    std::vector<uint16_t> found;
    for (const SipTarget& target : targets) found.push_back(target.address.port());
    return found;
}

TEST(ServerHoldOff, HeldServersComeLastUntilTheirTimeIsUp) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        std::vector<uint16_t> failed;  // at t0, without Retry-After
        Clock::duration later;
        std::vector<uint16_t> order;
    };
    const Case cases[] = {
        {"nothing failed", {}, 0s, {1, 2, 3}},
        {"the first failed", {1}, 1s, {2, 3, 1}},
        {"the first two failed, each part keeps its order", {2, 1}, 1s, {3, 1, 2}},
        {"every one failed: all are tried, in their order", {3, 1, 2}, 1s, {1, 2, 3}},
        {"a failed one the list does not hold", {9}, 1s, {1, 2, 3}},
        {"its time up, the first is first again", {1}, ServerHoldOff::kDefaultHoldOff, {1, 2, 3}},
        {"a moment before", {1}, ServerHoldOff::kDefaultHoldOff - 1ms, {2, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHoldOff holdOff;
        for (uint16_t port : c.failed) EXPECT_EQ(holdOff.failed(server("192.0.2.1", port), t0, std::nullopt), 300s);
        std::vector<SipTarget> targets{server("192.0.2.1", 1), server("192.0.2.1", 2), server("192.0.2.1", 3)};
        holdOff.order(targets, t0 + c.later);
        EXPECT_EQ(ports(targets), c.order);
    }
}

TEST(ServerHoldOff, AnAnswerFreesTheServerAtOnce) {
    const Clock::time_point t0 = Clock::now();
    ServerHoldOff holdOff;
    holdOff.failed(server("192.0.2.1", 1), t0, std::nullopt);
    holdOff.failed(server("192.0.2.1", 2), t0, std::nullopt);
    holdOff.answered(server("192.0.2.1", 1));
    EXPECT_FALSE(holdOff.held(server("192.0.2.1", 1), t0));
    EXPECT_TRUE(holdOff.held(server("192.0.2.1", 2), t0));
    EXPECT_EQ(holdOff.size(), 1u);
}

// The transport and address name a server; the connection and the name it was
// found by do not.
TEST(ServerHoldOff, AServerIsItsTransportAndAddress) {
    const Clock::time_point t0 = Clock::now();
    ServerHoldOff holdOff;
    SipTarget failed = server("192.0.2.1", 5060, TransportKind::TCP);
    failed.connectionId = 7;
    failed.host = "sip.example.com";
    holdOff.failed(failed, t0, std::nullopt);
    EXPECT_TRUE(holdOff.held(server("192.0.2.1", 5060, TransportKind::TCP), t0));
    EXPECT_FALSE(holdOff.held(server("192.0.2.1", 5060, TransportKind::UDP), t0));
    EXPECT_FALSE(holdOff.held(server("192.0.2.2", 5060, TransportKind::TCP), t0));
    EXPECT_FALSE(holdOff.held(server("::1", 5060, TransportKind::TCP), t0));
    holdOff.failed(SipTarget{}, t0, std::nullopt);
    EXPECT_EQ(holdOff.size(), 1u);
}

TEST(ServerHoldOff, RetryAfterLengthensButNeverShortens) {
    const Clock::time_point t0 = Clock::now();
    struct Case {
        std::optional<int32_t> retryAfter;
        std::chrono::seconds held;
    };
    const Case cases[] = {{std::nullopt, 300s}, {0, 300s}, {10, 300s}, {900, 900s}, {86400, 3600s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryAfter.value_or(-1));
        ServerHoldOff holdOff;
        EXPECT_EQ(holdOff.failed(server("192.0.2.1", 1), t0, c.retryAfter), c.held);
        EXPECT_TRUE(holdOff.held(server("192.0.2.1", 1), t0 + c.held - 1s));
        EXPECT_FALSE(holdOff.held(server("192.0.2.1", 1), t0 + c.held));
    }
    ServerHoldOff shortOne(2s);
    EXPECT_EQ(shortOne.failed(server("192.0.2.1", 1), t0, std::nullopt), 2s);
}

TEST(ServerHoldOff, RemembersABoundedNumber) {
    const Clock::time_point t0 = Clock::now();
    ServerHoldOff holdOff;
    for (uint16_t port = 1; port <= ServerHoldOff::kMaxHeld + 10; ++port)
        holdOff.failed(server("192.0.2.1", port), t0 + std::chrono::milliseconds(port), std::nullopt);
    EXPECT_EQ(holdOff.size(), ServerHoldOff::kMaxHeld);
    // The ones due back first went; the latest is kept.
    EXPECT_FALSE(holdOff.held(server("192.0.2.1", 1), t0 + 1s));
    EXPECT_TRUE(holdOff.held(server("192.0.2.1", ServerHoldOff::kMaxHeld + 10), t0 + 1s));
    // Those whose time is up leave at the next failure.
    holdOff.failed(server("192.0.2.9", 1), t0 + 1h, std::nullopt);
    EXPECT_EQ(holdOff.size(), 1u);
}

}  // namespace server_hold_off_test
}  // namespace
}  // namespace qvsip
