// A line registered over TCP with kamailio as registrar and proxy, which
// reaches us only over the connection the REGISTER came on (as behind NAT):
// kamailio restarted, and the way back from kamailio cut while the
// connection stays open. Each time the line registers again over a new
// connection and a call through kamailio reaches us within seconds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IncomingTestSupport.h"
#include "KamailioProxy.h"
#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/SocketPoll.h"
#include "foundation/TcpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/StreamTransport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace tcp_flow_peer_test {

using namespace std::chrono_literals;

const char* kKamailio = "/usr/sbin/kamailio";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

uint16_t freePort() { return test::freePortIn(25950, 25999, true); }

// kamailio 5.6 as registrar and proxy on a TCP port (and UDP, when asked),
// with flowRegistrarScript. The port may be shared with a second instance
// (SO_REUSEPORT), which takes over when the first ends.
class Kamailio {
public:
    explicit Kamailio(const std::string& tag) : process_(tag) {}
    ~Kamailio() { process_.stop(); }

    bool start(uint16_t port, bool udp) {
        const std::string& folder = process_.folder();
        std::filesystem::create_directories(folder + "/run");
        std::ofstream(folder + "/kamailio.cfg")
            << "#!KAMAILIO\n"
               "debug=2\nlog_stderror=yes\nchildren=1\ntcp_children=2\nauto_aliases=no\ntcp_reuse_port=yes\n"
               "listen=tcp:127.0.0.1:" << port << "\n"
            << (udp ? "listen=udp:127.0.0.1:" + std::to_string(port) + "\n" : std::string())
            << test::flowRegistrarScript();
        return process_.start(kKamailio, {"-DD", "-E", "-f", folder + "/kamailio.cfg", "-Y", folder + "/run", "-m",
                                          "32", "-M", "4"});
    }
    void stop() { process_.stop(); }
    std::string output() const { return process_.output(); }

private:
    test::PeerProcess process_;
};

// A TCP relay on loopback between us and kamailio, where a NAT or a load
// balancer would sit: each connection it accepts gets one of its own to
// kamailio, and bytes go both ways until either side closes. deafen() makes
// the connections open at that moment drop everything kamailio sends, as a
// NAT that forgot its mapping: our bytes still go, nothing comes back.
// Connections opened later carry both ways.
// Thread: its own pump thread; the other members from the test's thread.
class Relay {
public:
    Relay(uint16_t port, uint16_t upstream)
        : address_(*SocketAddress::parse("127.0.0.1", port)), upstream_(*SocketAddress::parse("127.0.0.1", upstream)) {
        started_ = listener_.open(false) && listener_.bind(address_) && listener_.listen(16) &&
                   listener_.setNonBlocking(true);
        if (started_) pump_ = std::thread([this] { run(); });
    }
    ~Relay() {
        running_ = false;
        if (pump_.joinable()) pump_.join();
    }

    bool started() const { return started_; }
    std::string hostPort() const { return address_.toString(); }
    void deafen() {
        std::lock_guard lock(mutex_);
        for (auto& pair : pairs_) pair.deaf = true;
    }
    size_t accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Pongs (a lone CRLF read from kamailio) passed on to us.
    size_t pongs() const {
        std::lock_guard lock(mutex_);
        return pongs_;
    }

private:
    struct Pair {
        std::unique_ptr<TcpSocket> down;
        std::unique_ptr<TcpSocket> up;
        bool deaf = false;
        bool closed = false;
    };

    // Moves what one side has to the other; false when it closed.
    bool forward(Pair& pair, bool fromUp) {
        char buffer[65536];
        TcpSocket& from = fromUp ? *pair.up : *pair.down;
        TcpSocket& to = fromUp ? *pair.down : *pair.up;
        const int n = from.recv(buffer, sizeof buffer);
        if (n == -2) return true;
        if (n <= 0) return false;
        if (fromUp && pair.deaf) return true;
        if (fromUp && n == 2 && buffer[0] == '\r' && buffer[1] == '\n') ++pongs_;
        return to.sendAll(buffer, static_cast<size_t>(n), 2000);
    }

    void run() {
        while (running_) {
            std::vector<PollEntry> entries(1);
            entries[0].socket = listener_.handle();
            entries[0].wantRead = true;
            {
                std::lock_guard lock(mutex_);
                for (const auto& pair : pairs_) {
                    for (const TcpSocket* side : {pair.down.get(), pair.up.get()}) {
                        PollEntry entry;
                        entry.socket = side->handle();
                        entry.wantRead = true;
                        entries.push_back(entry);
                    }
                }
            }
            if (pollSockets(entries, 50) <= 0) continue;
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < pairs_.size(); ++i) {
                Pair& pair = pairs_[i];
                const PollEntry& down = entries[1 + 2 * i];
                const PollEntry& up = entries[2 + 2 * i];
                if ((down.readable || down.error) && !forward(pair, false)) pair.closed = true;
                if (!pair.closed && (up.readable || up.error) && !forward(pair, true)) pair.closed = true;
            }
            std::erase_if(pairs_, [](const Pair& pair) { return pair.closed; });
            if (entries[0].readable) accept();
        }
    }

    void accept() {
        SocketAddress peer;
        while (auto down = listener_.accept(peer)) {
            auto up = std::make_unique<TcpSocket>();
            if (!up->open(false) || !up->connect(upstream_, 2000) || !up->setNonBlocking(true)) continue;
            ++accepted_;
            pairs_.push_back({std::move(down), std::move(up)});
        }
    }

    SocketAddress address_;
    SocketAddress upstream_;
    TcpSocket listener_;
    bool started_ = false;
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::vector<Pair> pairs_;
    size_t accepted_ = 0;
    size_t pongs_ = 0;
    std::thread pump_;
};

struct Report {
    RegistrationState state;
    int status;
};

// The incoming calls and the registration reports, each wait bounded.
class Listener : public incomingtest::CallListener {
public:
    void onRegistrationState(int, RegistrationState state, int status, const std::string&) override {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({state, status});
        }
        changed_.notify_all();
    }
    // The n-th report; Unregistered 0 when it did not come.
    Report waitReport(size_t n, std::chrono::milliseconds bound = kBound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return reports_.size() >= n; }))
            return {RegistrationState::Unregistered, 0};
        return reports_[n - 1];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// Our side: line alice registered over TCP, answering every call.
struct Phone {
    Phone(const std::string& domain, const std::string& proxy, int keepAliveSec) : ua(config(keepAliveSec)) {
        ua.setListener(listener);
        listener->setOnIncoming([this](const CallInfo& info) {
            // Only the connection we opened: kamailio opened none to us.
            auto* tcp = dynamic_cast<StreamTransport*>(ua.core()->transports.get(TransportKind::TCP));
            connectionsAtCall = tcp ? tcp->connectionCount() : 0;
            ua.answerCall(info.id);
        });
        started = ua.start();
        LineConfig line = test::lineTo(domain);
        line.proxy = proxy;
        line.transport = TransportKind::TCP;
        lineId = ua.addLine(line);
    }
    static UserAgentConfig config(int keepAliveSec) {
        UserAgentConfig config = test::withTimers(incomingtest::loopbackConfig(), 40ms, 320ms);
        config.enableTcp = true;
        config.keepAliveSec = keepAliveSec;
        return config;
    }

    UserAgent ua;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    int lineId = -1;
    bool started = false;
    std::atomic<size_t> connectionsAtCall{0};
};

// sipp calls alice through kamailio over TCP: the call must reach us,
// be answered and end with sipp's BYE.
void expectCallReachesUs(Phone& phone, uint16_t kamailioPort, size_t nth, const Kamailio& kamailio) {
    test::SippPeer sipp("velmora-sipp-flow", {.scenario = "call_in_offer_uac.xml",
                                              .port = freePort(),
                                              .mediaPort = test::sippMediaPort(),
                                              .remote = "127.0.0.1:" + std::to_string(kamailioPort),
                                              .timeout = "15s",
                                              .transport = "t1"});
    ASSERT_TRUE(sipp.started());
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output() << "\n" << kamailio.output();
    const auto info = phone.listener->waitIncoming(nth, 1s);
    ASSERT_TRUE(info);
    EXPECT_EQ(phone.connectionsAtCall.load(), 1u);
    EXPECT_TRUE(phone.listener->waitState(info->id, CallState::Terminated, kBound));
}

// kamailio restarted: a new instance takes the port over and the old one
// ends, closing our connection and forgetting our binding. We say so, register
// again at once with the new one, and its call reaches us.
TEST(KamailioTcpFlow, RestartedRegistrarReachesUsAgain) {
    if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    auto first = std::make_unique<Kamailio>("velmora-kamailio-flow");
    ASSERT_TRUE(first->start(port, false));
    ASSERT_TRUE(test::waitUntil([&] { return test::tcpListenerCount(port) == 1; }, 10000ms)) << first->output();

    Phone phone("127.0.0.1:" + std::to_string(port), "", 30);
    ASSERT_TRUE(phone.started);
    const auto registered = phone.listener->waitReport(1);
    ASSERT_EQ(registered.state, RegistrationState::Registered) << first->output();
    expectCallReachesUs(phone, port, 1, *first);

    Kamailio second("velmora-kamailio-flow");
    ASSERT_TRUE(second.start(port, false));
    ASSERT_TRUE(test::waitUntil([&] { return test::tcpListenerCount(port) == 2; }, 10000ms)) << second.output();
    first->stop();

    const auto lost = phone.listener->waitReport(2);
    EXPECT_EQ(lost.state, RegistrationState::Registering);
    EXPECT_EQ(lost.status, 503);
    auto again = phone.listener->waitReport(3, 5000ms);
    if (again.state == RegistrationState::Failed) {
        // The old instance can hold its listening socket a moment longer than
        // our connection: the REGISTER sent at once may meet it and be reset.
        // The line then waits out its retry, which is run here once the old
        // listener is gone.
        ASSERT_TRUE(test::waitUntil([&] { return test::tcpListenerCount(port) == 1; }, 10000ms));
        test::fireLineTimer(phone.ua, phone.lineId);
        again = phone.listener->waitReport(4, 5000ms);
    }
    ASSERT_EQ(again.state, RegistrationState::Registered) << second.output();
    expectCallReachesUs(phone, port, 2, second);
    phone.ua.stop();
}

// The way back from kamailio cut while our connection stays open: a ping
// that gets no pong, or a refresh that gets no answer, ends that connection;
// we register again over a new one, a call through kamailio reaches us over
// it, and our own call goes out over it.
TEST(KamailioTcpFlow, DeafConnectionIsReplaced) {
    if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const struct {
        const char* name;
        int keepAliveSec;
        bool refresh;
    } cases[] = {
        {"a ping without its pong", 1, false},
        {"a refresh without its answer", 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = freePort();
        const uint16_t relayPort = test::freePortIn(25900, 25950, true);
        ASSERT_NE(port, 0);
        ASSERT_NE(relayPort, 0);
        Kamailio kamailio("velmora-kamailio-flow");
        ASSERT_TRUE(kamailio.start(port, true));
        ASSERT_TRUE(test::waitUntil([&] { return test::tcpListenerCount(port) == 1; }, 10000ms)) << kamailio.output();
        Relay relay(relayPort, port);
        ASSERT_TRUE(relay.started());

        Phone phone("127.0.0.1:" + std::to_string(port), relay.hostPort(), c.keepAliveSec);
        ASSERT_TRUE(phone.started);
        ASSERT_EQ(phone.listener->waitReport(1).state, RegistrationState::Registered) << kamailio.output();
        // Kamailio has answered a ping, so its silence later counts.
        if (!c.refresh) ASSERT_TRUE(test::waitUntil([&] { return relay.pongs() >= 1; }, 10000ms));

        relay.deafen();
        if (c.refresh) test::fireLineTimer(phone.ua, phone.lineId);
        const auto lost = phone.listener->waitReport(2);
        EXPECT_EQ(lost.state, RegistrationState::Registering);
        const auto again = phone.listener->waitReport(3, 5000ms);
        ASSERT_EQ(again.state, RegistrationState::Registered) << kamailio.output();
        EXPECT_EQ(relay.accepted(), 2u);
        expectCallReachesUs(phone, port, 1, kamailio);

        // Our call to bob, a gateway behind kamailio, over the new connection.
        const uint16_t bobPort = freePort();
        test::SippPeer bob("velmora-sipp-flow-bob", {.scenario = "call_out_answer_uas.xml",
                                                     .port = bobPort,
                                                     .mediaPort = test::sippMediaPort()});
        ASSERT_TRUE(bob.listening());
        const int call = phone.ua.makeCall(phone.lineId, "sip:bob@127.0.0.1:" + std::to_string(bobPort));
        ASSERT_GT(call, 0);
        ASSERT_TRUE(phone.listener->waitState(call, CallState::Connected, kBound)) << kamailio.output();
        EXPECT_TRUE(phone.ua.hangupCall(call));
        EXPECT_EQ(bob.wait(kBound), 0) << bob.output();
        EXPECT_EQ(relay.accepted(), 2u);
        phone.ua.stop();
    }
}

}  // namespace tcp_flow_peer_test
}  // namespace
}  // namespace qvsip
