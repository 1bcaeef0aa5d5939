// A STUN server set by name, looked up through the system resolver against a
// name server of the test's own: one that answers the A question and drops
// the AAAA one, as some home routers do, and one that answers nothing. Calls
// go both ways between the phone (ICE on) and a far phone without ICE; the
// outgoing INVITE must reach the far phone, and the incoming call must be
// answered, within the gathering limit and a margin, audio must flow both
// ways, the resolver must be asked once for all calls and only for IPv4, and
// the address the STUN server (coturn) maps us to must reach every
// description. Runs in mount and network namespaces of their own, whose
// resolv.conf names that name server alone. The phone listens on every
// address there and the far phone on the address of a veth pair, which is
// what the phone describes without STUN; coturn on loopback sees the phone's
// media come from loopback, as from behind a NAT, and that is the address
// every description must name once STUN has answered.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "IncomingTestSupport.h"
#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "media/MediaSession.h"
#include "media/tests/peer/CoturnPeer.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/Call.h"

namespace qvsip {
namespace {
namespace stun_name_peer_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideVariable = "VELMORA_STUN_NAME_INSIDE";
constexpr const char* kStunName = "stun.velmora.test";
constexpr const char* kInterface = "198.51.100.7";  // the phone's one address besides loopback
constexpr const char* kPrelude =
    "ip link add velmora-a type veth peer name velmora-b && ip addr add 198.51.100.7/24 dev velmora-a && "
    "ip link set velmora-a up && ip link set velmora-b up";
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr auto kGatheringLimit = 1000ms;
// A loaded machine under a sanitizer; the resolver's own waits are 5 s.
constexpr auto kMargin = 2000ms;
constexpr auto kBound = 20s;

enum class DnsMode { DropAaaa, Silent };

// A name server on 127.0.0.1:53 that knows kStunName as 127.0.0.1: it
// answers the A question (unless silent), drops every AAAA question, and
// answers NXDOMAIN for other names. Every question is recorded.
// Thread: its own receive thread; the rest from the test's.
class NameServer {
public:
    struct Question {
        uint16_t id = 0;
        uint16_t type = 0;
        std::string name;
        bool operator<(const Question& o) const {
            return std::tie(id, type, name) < std::tie(o.id, o.type, o.name);
        }
    };

    explicit NameServer(DnsMode mode) : mode_(mode) {}
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool start() {
        if (!socket_.open(false) || !socket_.bind(*SocketAddress::parse("127.0.0.1", 53))) return false;
        thread_ = std::thread([this] {
            uint8_t buffer[1500];
            while (!stop_) {
                SocketAddress from;
                const int n = socket_.recvFrom(buffer, sizeof buffer, from, 50);
                if (n > 12) answer(buffer, static_cast<size_t>(n), from);
            }
        });
        return true;
    }

    // Questions about kStunName of that type, each asked once however often
    // the resolver repeated it.
    size_t asked(uint16_t type) const {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const auto& q : questions_) count += q.type == type && q.name == kStunName ? 1 : 0;
        return count;
    }

private:
    void answer(const uint8_t* query, size_t size, const SocketAddress& from) {
        // The first question: labels up to the root, then type and class.
        size_t at = 12;
        std::string name;
        while (at < size && query[at] != 0 && (query[at] & 0xC0) == 0) {
            const size_t length = query[at];
            if (at + 1 + length > size) return;
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(query + at + 1), length);
            at += 1 + length;
        }
        if (at + 5 > size || query[at] != 0) return;
        const size_t questionEnd = at + 5;
        const Question q{static_cast<uint16_t>(query[0] << 8 | query[1]),
                         static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]), name};
        {
            std::lock_guard lock(mutex_);
            questions_.insert(q);
        }
        if (mode_ == DnsMode::Silent || q.type == kTypeAaaa) return;

        const bool known = name == kStunName && q.type == kTypeA;
        std::vector<uint8_t> reply(query, query + questionEnd);
        reply[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // a response, RD as asked
        reply[3] = static_cast<uint8_t>(0x80 | (known ? 0 : 3));     // RA; NXDOMAIN for the rest
        reply[4] = 0;
        reply[5] = 1;
        reply[6] = 0;
        reply[7] = known ? 1 : 0;
        for (size_t i = 8; i < 12; ++i) reply[i] = 0;
        if (known) {
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            reply.insert(reply.end(), std::begin(record), std::end(record));
        }
        socket_.sendTo(reply.data(), reply.size(), from);
    }

    const DnsMode mode_;
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<Question> questions_;
};

// A user agent on loopback with one line that answers every call at once.
struct Phone {
    Phone(UserAgentConfig config, const char* user)
        : ua(std::move(config)), listener(std::make_shared<incomingtest::CallListener>()) {
        ua.setListener(listener);
        started = ua.start();
        lineId = incomingtest::addPlainLine(ua, user);
        listener->setOnIncoming([this](const CallInfo& info) { ua.answerCall(info.id); });
    }
    ~Phone() { ua.stop(); }
    std::string uri(const char* user) {
        return std::string("sip:") + user + "@" + kInterface + ":" +
               std::to_string(ua.localAddress(TransportKind::UDP).port());
    }
    // The connection address of the description the peer of the call sent us.
    std::string peerDescribed(int callId) {
        UserAgent::Impl& core = *ua.core();
        return core.loop.invoke([&] {
            const auto* call = core.findCall(callId);
            if (!call || !call->remoteSdp || call->remoteSdp->media.empty()) return std::string();
            return call->remoteSdp->connectionAddress(call->remoteSdp->media[0]);
        });
    }

    UserAgent ua;
    std::shared_ptr<incomingtest::CallListener> listener;
    int lineId = -1;
    bool started = false;
};

UserAgentConfig phoneConfig(uint16_t stunPort) {
    UserAgentConfig c = calltest::loopbackConfig();
    c.bindAddress = "0.0.0.0";
    c.iceEnabled = true;
    c.ice.includeLoopback = false;
    c.ice.stunServers = {std::string(kStunName) + ":" + std::to_string(stunPort)};
    c.rtpPortMin = 42000;
    c.rtpPortMax = 42499;
    return c;
}

UserAgentConfig farConfig() {
    UserAgentConfig c = calltest::loopbackConfig();
    c.bindAddress = kInterface;
    c.rtpPortMin = 42500;
    c.rtpPortMax = 42999;
    return c;
}

// Both sides talk, 20 ms at a time, until each has received `packets` more
// RTP packets or 10 s of media time have passed; whether both did.
bool audioBothWays(MediaSession& a, MediaSession& b, uint64_t packets = 50) {
    const uint64_t aStart = a.rtpSession().stats().packetsReceived;
    const uint64_t bStart = b.rtpSession().stats().packetsReceived;
    std::vector<int16_t> block(160);
    std::vector<int16_t> heard(160);
    auto next = Clock::now();
    for (int n = 0; n < 500; ++n) {
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<int16_t>(6000 * std::sin(0.314 * static_cast<double>(n * 160 + i)));
        }
        for (MediaSession* side : {&a, &b}) {
            side->writeAudio(block.data(), block.size());
            side->readAudio(heard.data(), heard.size());
        }
        if (a.rtpSession().stats().packetsReceived >= aStart + packets &&
            b.rtpSession().stats().packetsReceived >= bStart + packets) {
            return true;
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    return false;
}

void hangUp(Phone& side, int callId) {
    side.ua.hangupCall(callId);
    EXPECT_TRUE(side.listener->waitState(callId, CallState::Terminated, kBound));
}

// One call each way; what the far phone got from us must name `described`.
void callBothWays(DnsMode mode, const char* described) {
    NameServer dns(mode);
    ASSERT_TRUE(dns.start());
    test::Coturn stun;
    ASSERT_TRUE(stun.start(false)) << stun.output();
    Phone phone(phoneConfig(stun.port()), "alice");
    Phone far(farConfig(), "bob");
    ASSERT_TRUE(phone.started && far.started);

    {
        SCOPED_TRACE("outgoing");
        const auto placed = Clock::now();
        const int id = phone.ua.makeCall(phone.lineId, far.uri("bob"));
        ASSERT_GT(id, 0);
        const auto incoming = far.listener->waitIncoming(1, kBound);
        ASSERT_TRUE(incoming);
        EXPECT_LE(Clock::now() - placed, kGatheringLimit + kMargin);
        ASSERT_TRUE(phone.listener->waitState(id, CallState::Connected, kBound));
        ASSERT_TRUE(far.listener->waitState(incoming->id, CallState::Connected, kBound));
        EXPECT_EQ(far.peerDescribed(incoming->id), described);
        const auto ours = phone.ua.callMedia(id);
        const auto theirs = far.ua.callMedia(incoming->id);
        ASSERT_TRUE(ours && theirs);
        EXPECT_TRUE(audioBothWays(*ours, *theirs));

        // A re-offer of ours names the same address.
        ASSERT_TRUE(phone.ua.holdCall(id));
        ASSERT_TRUE(calltest::eventually([&] { return ours->direction() == 1; }, kBound));
        EXPECT_EQ(far.peerDescribed(incoming->id), described);
        ASSERT_TRUE(phone.ua.unholdCall(id));
        ASSERT_TRUE(calltest::eventually([&] { return ours->direction() == 0; }, kBound));
        EXPECT_EQ(far.peerDescribed(incoming->id), described);
        EXPECT_TRUE(audioBothWays(*ours, *theirs));
        hangUp(phone, id);
    }
    {
        SCOPED_TRACE("incoming");
        const auto placed = Clock::now();
        const int id = far.ua.makeCall(far.lineId, phone.uri("alice"));
        ASSERT_GT(id, 0);
        ASSERT_TRUE(far.listener->waitState(id, CallState::Connected, kBound));
        EXPECT_LE(Clock::now() - placed, kGatheringLimit + kMargin);
        const auto incoming = phone.listener->waitIncoming(1, kBound);
        ASSERT_TRUE(incoming);
        EXPECT_EQ(far.peerDescribed(id), described);
        const auto ours = phone.ua.callMedia(incoming->id);
        const auto theirs = far.ua.callMedia(id);
        ASSERT_TRUE(ours && theirs);
        EXPECT_TRUE(audioBothWays(*ours, *theirs));
        hangUp(far, id);
    }
    // Once for both calls, and never for an address the sockets cannot use.
    EXPECT_EQ(dns.asked(kTypeA), 1u);
    EXPECT_EQ(dns.asked(kTypeAaaa), 0u);
    // A silent name server still holds the lookup: the stop does not wait for it.
    const auto stopping = Clock::now();
    phone.ua.stop();
    EXPECT_LE(Clock::now() - stopping, kMargin);
}

// Outside: runs `filter` again in the namespaces, bounded.
void runInside(const char* filter) {
    if (!test::canUnshareWithNameServer()) GTEST_SKIP() << "needs root, unshare, mount and ip for a name server";
    if (!test::Coturn::available()) GTEST_SKIP() << "turnserver not installed";
    std::string output;
    EXPECT_EQ(test::rerunWithLoopbackNameServer(filter, kPrelude, kInsideVariable, output, 150s), 0) << output;
}

TEST(StunNamePeer, NameServerDroppingAaaaHoldsUpNoCallAndTheMappedAddressIsDescribed) {
    if (std::getenv(kInsideVariable) == nullptr) return runInside("StunNamePeer.NameServerDroppingAaaa*");
    // Coturn sees loopback, not the phone's own address.
    callBothWays(DnsMode::DropAaaa, "127.0.0.1");
}

TEST(StunNamePeer, SilentNameServerHoldsUpNoCallLongerThanTheGatheringLimit) {
    if (std::getenv(kInsideVariable) == nullptr) return runInside("StunNamePeer.SilentNameServer*");
    callBothWays(DnsMode::Silent, kInterface);
}

}  // namespace stun_name_peer_test
}  // namespace
}  // namespace qvsip
