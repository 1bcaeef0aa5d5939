// The phone registered at kamailio while a stranger sweeps its port as the
// scanners of the internet do: INVITEs for other users, for no user and for
// the line's own user, and OPTIONS, from two ports of one host, never a
// CANCEL or an ACK. A caller reaches the line through kamailio during the
// sweep and after it, and the registration is refreshed through it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "IncomingTestSupport.h"
#include "KamailioProxy.h"
#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/Random.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/SipTransactionLayer.h"

namespace qvsip {
namespace {
namespace stranger_sweep_peer_test {

using namespace std::chrono_literals;
using incomingtest::FarPhone;
using Dialog = FarPhone::Dialog;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
constexpr const char* kStrangerHost = "127.0.0.9";
// What one sweep sends at most (a minute at its pace), however slowly the
// phone answers; the test stops it long before.
constexpr int kMaxSweepRequests = 20000;
// The second real call comes once the sweep sent this many: more INVITEs
// than a source may hold transactions for while they wait for their ACK.
constexpr int kLateProbe = 900;

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");

// A scanner's request to the phone at `ua`: `user` empty for the address
// alone.
SipMessage scannerRequest(const FarPhone& scanner, const SocketAddress& ua, const std::string& method,
                          const std::string& user) {
    Dialog dialog;
    dialog.fromTag = randomToken(8);
    SipMessage request = method == "INVITE" ? scanner.invite(dialog, kOffer) : scanner.newRequest(method, dialog, 1);
    const std::string host = ua.hostString() + ":" + std::to_string(ua.port());
    const std::string target = user.empty() ? host : user + "@" + host;
    request.requestUri = *SipUri::parse("sip:" + target);
    request.setHeader("From", "\"100\" <sip:100@" + scanner.hostPort() + ">;tag=" + dialog.fromTag);
    request.setHeader("To", "\"" + user + "\" <sip:" + target + ">");
    request.setHeader("User-Agent", "friendly-scanner");
    return request;
}

// The stranger's sweep from two ports of one host, on a thread of its own
// until stopped or kMaxSweepRequests sent.
class Sweep {
public:
    explicit Sweep(const SocketAddress& ua)
        : ua_(ua), ports_{FarPhone(ua, kStrangerHost), FarPhone(ua, kStrangerHost)} {
        thread_ = std::thread([this] { run(); });
    }
    ~Sweep() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_.load(); }
    FarPhone& port(size_t i) { return ports_[i]; }
    // The responses of that status to the stranger's INVITEs to `user` (any
    // user but the line's when `user` is "*").
    size_t inviteResponses(int status, const std::string& user) {
        size_t n = 0;
        for (FarPhone& phone : ports_) {
            for (const auto& r : phone.responses("INVITE", status)) {
                const auto to = r.message.to();
                const bool line = to && to->uri.user == "alice";
                if (user == "*" ? !line : (to && to->uri.user == user)) ++n;
            }
        }
        return n;
    }

private:
    void run() {
        for (int i = 0; i < kMaxSweepRequests && !stop_; ++i) {
            FarPhone& from = ports_[static_cast<size_t>(i) % 2];
            // Extensions one after another, the address alone, the line's
            // own user now and then, and OPTIONS as a scanner probes.
            std::string method = "INVITE";
            std::string user = std::to_string(100 + i);
            if (i % 7 == 3) user.clear();
            if (i % 11 == 5) user = "alice";
            if (i % 5 == 1) method = "OPTIONS";
            from.send(scannerRequest(from, ua_, method, user));
            sent_ = i + 1;
            std::this_thread::sleep_for(3ms);
        }
    }

    SocketAddress ua_;
    FarPhone ports_[2];
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// A caller that reaches alice through kamailio: the call rings (our 180
// comes back through kamailio and the call is reported as one from the
// line's servers), then the caller cancels it.
void expectRealCallRings(incomingtest::Rig& rig, FarPhone& caller, const std::string& phase) {
    SCOPED_TRACE(phase);
    Dialog dialog;
    caller.send(caller.invite(dialog, kOffer));
    const std::optional<CallInfo> info = rig.listener->waitIncoming(dialog.callId, kBound);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->fromOwnServer);
    ASSERT_TRUE(caller.waitFor(
        [&] {
            for (const auto& r : caller.responses("INVITE", 180)) {
                if (r.message.callId() == dialog.callId) return true;
            }
            return false;
        },
        kBound));
    caller.send(caller.cancel(dialog));
    const auto end = rig.listener->waitState(info->id, CallState::Terminated, kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 487);
}

RegistrationState lineState(UserAgent& ua) {
    return test::onLine(ua, 1, [](const UserAgent::Impl::Line& line) { return line.state; });
}

TEST(StrangerSweep, RealCallsRingAndTheRegistrationHoldsThroughIt) {
    if (!test::PeerProcess::installed(test::kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    test::RecordRoutingProxy registrar;
    ASSERT_TRUE(registrar.start(true)) << registrar.output();
    // The standard T1: the stranger's refused INVITEs wait 32 s for their
    // ACK, as they would in the field.
    incomingtest::Rig rig(test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms), false);
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(rig.ua.addLine(test::lineTo(registrar.hostPort(), 600)), 1);
    ASSERT_TRUE(test::waitUntil([&] { return lineState(rig.ua) == RegistrationState::Registered; }, kBound))
        << registrar.output();
    const SocketAddress ua = rig.ua.localAddress(TransportKind::UDP);
    FarPhone caller(*SocketAddress::parse("127.0.0.1", registrar.port()));
    const std::clock_t cpuBefore = std::clock();

    auto sweep = std::make_unique<Sweep>(ua);
    // The stranger has taken what it can before the first real call.
    const size_t share = rig.ua.core()->config.maxCalls / 4;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return sweep->inviteResponses(180, "alice") + sweep->inviteResponses(180, "*") >= share ||
                   sweep->sent() >= kMaxSweepRequests;
        },
        kBound));
    expectRealCallRings(rig, caller, "during the sweep");
    // Far into the sweep: past the share of the transaction table too.
    ASSERT_TRUE(test::waitUntil([&] { return sweep->sent() >= kLateProbe; }, 60s));
    expectRealCallRings(rig, caller, "later in the sweep");
    EXPECT_LT(sweep->sent(), kMaxSweepRequests) << "the sweep ended before the real calls";
    sweep->stop();
    const int sent = sweep->sent();

    // The stranger rang at most its share; every INVITE of its to another
    // user or to none was refused, as were its calls past the share
    // (by the transaction layer's own share too, past its quarter).
    UserAgent::Impl& core = *rig.ua.core();
    EXPECT_EQ(sweep->inviteResponses(180, "alice"), share);
    EXPECT_EQ(sweep->inviteResponses(180, "*"), 0u);
    EXPECT_GT(sweep->inviteResponses(404, "*"), 0u);
    EXPECT_GT(sweep->inviteResponses(486, "alice"), 0u);
    // OPTIONS are answered as before.
    EXPECT_TRUE(test::waitUntil([&] { return !sweep->port(1).responses("OPTIONS", 200).empty(); }, kBound));

    expectRealCallRings(rig, caller, "after the sweep");
    EXPECT_EQ(lineState(rig.ua), RegistrationState::Registered);
    const uint32_t cseq = test::onLine(rig.ua, 1, [](const UserAgent::Impl::Line& line) { return line.cseq; });
    test::fireLineTimer(rig.ua, 1);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return test::onLine(rig.ua, 1, [&](const UserAgent::Impl::Line& line) {
                return line.cseq > cseq && line.state == RegistrationState::Registered;
            });
        },
        kBound))
        << registrar.output();

    // What the sweep holds stays bounded: its ringing calls, its
    // transactions and the messages waiting (the bytes are shown).
    const auto stranger = *SocketAddress::parse(kStrangerHost, 0);
    const auto held = core.loop.invoke([&] {
        struct Held {
            size_t calls;
            size_t transactions;
            size_t bytes;
            size_t queued;
        };
        return Held{core.calls.size(), core.transactions->serverCountFrom(stranger), core.transactions->serverBytes(),
                    core.inbox->queued.load()};
    });
    EXPECT_EQ(held.calls, share);
    EXPECT_LE(held.transactions, kMaxServerTransactionsPerSource);
    EXPECT_LE(held.queued, UserAgent::Impl::kMaxQueuedMessages);
    std::cout << "sweep: " << sent << " requests, answered 404: " << sweep->inviteResponses(404, "*")
              << ", 486: " << sweep->inviteResponses(486, "alice") << ", 503: "
              << sweep->inviteResponses(503, "*") + sweep->inviteResponses(503, "alice") << "; the phone holds "
              << held.calls << " calls, " << held.transactions
              << " transactions of the stranger, " << held.bytes << " bytes of transactions; process CPU "
              << (std::clock() - cpuBefore) * 1000 / CLOCKS_PER_SEC << " ms\n";
    sweep.reset();
}

}  // namespace stranger_sweep_peer_test
}  // namespace
}  // namespace qvsip
