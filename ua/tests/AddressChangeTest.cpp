// The host's addresses change under the user agent, as its watch reads them
// from a source the test sets: the watch reports each change of the set and
// nothing else; a line whose registration used an address that left
// registers again at once, over UDP and over a new TCP connection, and a
// request that waited on the old connection goes again over the new one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "TcpRegistrar.h"
#include "foundation/SipParam.h"
#include "foundation/SocketAddress.h"
#include "sip/StreamTransport.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/AddressWatch.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace address_change_test {

using namespace std::chrono_literals;

std::vector<SocketAddress> addresses(const std::vector<std::string>& texts) {
    std::vector<SocketAddress> list;
    for (const std::string& text : texts) list.push_back(*SocketAddress::parse(text, 0));
    return list;
}

std::string text(const std::vector<SocketAddress>& list) {
    std::string out;
    for (const SocketAddress& address : list) out += (out.empty() ? "" : " ") + address.ipString();
    return out;
}

// Reads of the host's addresses fail (no memory or descriptors for them).
constexpr bool kReadFails = true;

// The host's addresses as the test says, and how often they were read.
// Thread: read on the watch's thread, set on the test's.
class HostAddresses {
public:
    explicit HostAddresses(std::vector<std::string> initial) : now_(addresses(initial)) {}
    // Once the watch has read the set it starts from: a change before its
    // first read would be no change to it.
    void set(const std::vector<std::string>& texts, bool readFails = false) {
        test::waitUntil([&] { return reads() > 0; }, 5000ms);
        std::lock_guard lock(mutex_);
        now_ = addresses(texts);
        readFails_ = readFails;
    }
    std::optional<std::vector<SocketAddress>> read() {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (readFails_) return std::nullopt;
        return now_;
    }
    size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Until the watch has read the set n more times: a change it found in
    // the first of them has been handed on by then.
    bool waitReads(size_t n) {
        const size_t from = reads();
        return test::waitUntil([&] { return reads() >= from + n; }, 5000ms);
    }

private:
    mutable std::mutex mutex_;
    std::vector<SocketAddress> now_;
    bool readFails_ = false;
    size_t reads_ = 0;
};

// ---- the watch alone ----

struct WatchStep {
    std::vector<std::string> host;
    // The change reported after this read, "gone|current"; empty for none.
    const char* reported;
    bool readFails = false;
};

TEST(AddressWatch, ReportsEachChangeOfTheSetOnly) {
    const WatchStep steps[] = {
        {{"192.0.2.10", "2001:db8::10"}, ""},
        {{"2001:db8::10", "192.0.2.10"}, ""},  // the same set in another order
        {{"192.0.2.10", "2001:db8::10", "198.51.100.7"}, "|192.0.2.10 2001:db8::10 198.51.100.7"},
        {{"198.51.100.7"}, "192.0.2.10 2001:db8::10|198.51.100.7"},
        {{}, "", kReadFails},  // not a host without addresses
        {{"198.51.100.7"}, ""},
        {{}, "198.51.100.7|"},  // the link went down
        {{}, ""},
        {{"203.0.113.5"}, "|203.0.113.5"},  // and came back elsewhere
    };
    HostAddresses host(steps[0].host);
    std::mutex mutex;
    std::vector<std::string> reports;
    AddressWatch watch([&] { return host.read(); }, 1ms,
                       [&](std::vector<SocketAddress> gone, std::vector<SocketAddress> current) {
                           std::lock_guard lock(mutex);
                           reports.push_back(text(gone) + "|" + text(current));
                       });
    watch.start();
    ASSERT_TRUE(host.waitReads(1));
    std::vector<std::string> expected;
    for (const WatchStep& step : steps) {
        host.set(step.host, step.readFails);
        ASSERT_TRUE(host.waitReads(2));
        if (*step.reported != '\0') expected.push_back(step.reported);
    }
    watch.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, expected);
}

// ---- the user agent ----

constexpr const char* kOther = "10.99.0.7";

// The user agent bound to 127.0.0.1, its host's addresses set by the test
// and read every 10 ms.
struct Agent {
    explicit Agent(UserAgentConfig config) : ua(std::move(config)) {
        ua.setListener(listener);
        ua.core()->addressSource = [host = host] { return host->read(); };
        ua.core()->addressWatchPeriod = 10ms;
    }
    ~Agent() { ua.stop(); }
    std::shared_ptr<HostAddresses> host = std::make_shared<HostAddresses>(std::vector<std::string>{"127.0.0.1", kOther});
    std::shared_ptr<test::RecordingListener> listener = std::make_shared<test::RecordingListener>();
    UserAgent ua;
};

// What a change that nothing used must leave alone, and one that took the
// line's address must move.
struct MoveCase {
    const char* name;
    std::vector<std::string> host;
    bool moves;
    bool readFails = false;
};
const MoveCase kMoveCases[] = {
    {"the same set read again", {"127.0.0.1", kOther}, false},
    {"a new address appears", {"127.0.0.1", kOther, "10.99.1.8"}, false},
    {"an address nothing used leaves", {"127.0.0.1"}, false},
    {"a read of the addresses fails", {}, false, kReadFails},
    {"the line's address leaves", {kOther}, true},
};

// A configured public address is no address of the host: the line moves
// when the address its REGISTER went from leaves, and its Contact names the
// public address still.
TEST(AddressChange, OverUdpALineWhoseAddressLeftRegistersAgainAtOnce) {
    for (const char* publicAddress : {"", "192.0.2.44"}) {
        for (const MoveCase& c : kMoveCases) {
            SCOPED_TRACE(std::string(c.name) + ", public address " + publicAddress);
            test::ScriptedRegistrar registrar([](const SipMessage& request, int) {
                return std::vector<SipMessage>{test::accept(request)};
            });
            UserAgentConfig config = test::loopbackConfig();
            config.publicAddress = publicAddress;
            Agent agent(config);
            ASSERT_TRUE(agent.ua.start());
            agent.ua.addLine(test::lineTo(registrar.hostPort()));
            ASSERT_EQ(agent.listener->waitFor(1).state, RegistrationState::Registered);

            agent.host->set(c.host, c.readFails);
            ASSERT_TRUE(agent.host->waitReads(2));
            if (!c.moves) {
                agent.ua.core()->loop.invoke([] {});
                EXPECT_EQ(registrar.count(), 1u);
                continue;
            }
            // Long before any refresh (3570 s) or retry.
            ASSERT_TRUE(registrar.waitForRequests(2, 5000ms));
            const SipMessage again = registrar.requests()[1];
            EXPECT_EQ(again.header("CSeq").value_or(""), "2 REGISTER");
            const std::string contactHost = *publicAddress != '\0' ? publicAddress : "127.0.0.1";
            EXPECT_NE(again.header("Contact").value_or("").find("@" + contactHost + ":"), std::string::npos);
            EXPECT_EQ(agent.listener->waitFor(2).state, RegistrationState::Registered);
            EXPECT_EQ(agent.listener->count(), 2u);
        }
    }
}

UserAgentConfig tcpConfig() {
    UserAgentConfig config = test::loopbackConfig();
    config.enableTcp = true;
    return config;
}

StreamTransport& tcpOf(UserAgent& ua) {
    return *dynamic_cast<StreamTransport*>(ua.core()->transports.get(TransportKind::TCP));
}

int addTcpLine(UserAgent& ua, const test::TcpRegistrar& registrar) {
    LineConfig line = test::lineTo(registrar.hostPort());
    line.transport = TransportKind::TCP;
    return ua.addLine(line);
}

// A line of the agent registered at the registrar over TCP.
void registerOverTcp(Agent& agent, test::TcpRegistrar& registrar) {
    ASSERT_TRUE(registrar.started());
    ASSERT_TRUE(agent.ua.start());
    addTcpLine(agent.ua, registrar);
    ASSERT_EQ(agent.listener->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar.waitForRequests(1));
}

TEST(AddressChange, OverTcpTheConnectionFromALeftAddressIsReplaced) {
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        test::TcpRegistrar registrar;
        Agent agent(tcpConfig());
        ASSERT_NO_FATAL_FAILURE(registerOverTcp(agent, registrar));

        agent.host->set(c.host, c.readFails);
        ASSERT_TRUE(agent.host->waitReads(2));
        if (!c.moves) {
            agent.ua.core()->loop.invoke([] {});
            EXPECT_EQ(registrar.received().size(), 1u);
            EXPECT_EQ(tcpOf(agent.ua).connectionCount(), 1u);
            continue;
        }
        ASSERT_TRUE(registrar.waitForRequests(2, 5000ms));
        const auto received = registrar.received();
        EXPECT_NE(received[1].connection, received[0].connection);
        EXPECT_EQ(received[1].request.header("CSeq").value_or(""), "2 REGISTER");
        EXPECT_EQ(agent.listener->waitFor(2).state, RegistrationState::Registered);
        // The old connection is gone, the new one carries the binding.
        EXPECT_TRUE(test::waitUntil([&] { return tcpOf(agent.ua).connectionCount() == 1; }, 5000ms));
        EXPECT_EQ(agent.listener->count(), 2u);
    }
}

// The link goes down (the host has no address) and comes back: the
// connection from the address that left closes at once, but the line
// registers only once there is an address to register from.
TEST(AddressChange, AfterTheLinkWasDownTheLineRegistersWhenAnAddressIsBack) {
    test::TcpRegistrar registrar;
    Agent agent(tcpConfig());
    ASSERT_NO_FATAL_FAILURE(registerOverTcp(agent, registrar));

    agent.host->set({});
    ASSERT_TRUE(agent.host->waitReads(2));
    agent.ua.core()->loop.invoke([] {});
    EXPECT_TRUE(test::waitUntil([&] { return tcpOf(agent.ua).connectionCount() == 0; }, 5000ms));
    EXPECT_EQ(registrar.received().size(), 1u);
    EXPECT_EQ(agent.listener->count(), 1u);

    agent.host->set({kOther});
    ASSERT_TRUE(registrar.waitForRequests(2, 5000ms));
    EXPECT_NE(registrar.received()[1].connection, registrar.received()[0].connection);
    EXPECT_EQ(agent.listener->waitFor(2).state, RegistrationState::Registered);
}

// The results of our MESSAGEs.
class MessageListener : public test::RecordingListener {
public:
    void onMessageResult(int, int statusCode, const std::string&) override {
        {
            std::lock_guard lock(mutex_);
            results_.push_back(statusCode);
        }
        changed_.notify_all();
    }
    // The first result; 0 when none came.
    int waitResult(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return !results_.empty(); })) return 0;
        return results_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> results_;
};

// A MESSAGE written into the connection when its address left waits for no
// time-out (1.92 s here, 32 s in use): it goes again at once over the new
// connection, from where the host is now, and is answered there.
TEST(AddressChange, ARequestWaitingOnTheClosedConnectionGoesAgainOverANewOne) {
    test::TcpRegistrar registrar;
    ASSERT_TRUE(registrar.started());
    Agent agent(tcpConfig());
    auto listener = std::make_shared<MessageListener>();
    agent.ua.setListener(listener);
    ASSERT_TRUE(agent.ua.start());
    const int lineId = addTcpLine(agent.ua, registrar);
    ASSERT_EQ(listener->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar.waitForRequests(1));
    const uint64_t first = registrar.received()[0].connection;
    registrar.mute(first);

    ASSERT_GT(agent.ua.sendMessage(lineId, "sip:bob@" + registrar.hostPort(), "hello", "text/plain"), 0);
    ASSERT_TRUE(registrar.waitForRequests(2));
    agent.host->set({kOther});

    EXPECT_EQ(listener->waitResult(5000ms), 200);
    // The REGISTER that moved the line may reach the registrar after the
    // MESSAGE's answer has reached us.
    ASSERT_TRUE(registrar.waitForRequests(4));
    const auto received = registrar.received();
    size_t messages = 0;
    for (const auto& r : received) {
        if (r.request.method != "MESSAGE") continue;
        ++messages;
        if (messages == 2) {
            EXPECT_NE(r.connection, first);
            // The same transaction, a new sent-by: the server's is new.
            EXPECT_EQ(findParam(r.request.topVia()->params, "branch"),
                      findParam(received[1].request.topVia()->params, "branch"));
        }
    }
    EXPECT_EQ(messages, 2u);
    // The REGISTER that moved the line went on the new connection too.
    EXPECT_EQ(listener->waitFor(2).state, RegistrationState::Registered);
}

}  // namespace address_change_test
}  // namespace
}  // namespace qvsip
