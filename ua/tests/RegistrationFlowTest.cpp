// A line registered over TCP whose binding rides on one connection: what the
// line does and reports when that connection closes or silently stops
// carrying anything, against a registrar on a loopback TCP port.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "TcpRegistrar.h"
#include "sip/StreamTransport.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace registration_flow_test {

using namespace std::chrono_literals;
using test::RecordingListener;
using Line = UserAgent::Impl::Line;

using test::TcpRegistrar;

UserAgentConfig tcpConfig() {
    UserAgentConfig config = test::loopbackConfig();
    config.enableTcp = true;
    return config;
}

class RegistrationFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registrar_.started());
        ua_.setListener(listener_);
        ASSERT_TRUE(ua_.start());
    }

    int addTcpLine() {
        LineConfig config = test::lineTo(registrar_.hostPort());
        config.transport = TransportKind::TCP;
        return ua_.addLine(config);
    }

    // The reports from the n-th on, each as "state status".
    std::vector<std::string> reportsFrom(size_t n) const {
        std::vector<std::string> texts;
        const auto reports = listener_->reports();
        for (size_t i = n - 1; i < reports.size(); ++i) {
            texts.push_back(std::string(toString(reports[i].state)) + " " + std::to_string(reports[i].status));
        }
        return texts;
    }

    TcpRegistrar registrar_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    UserAgent ua_{tcpConfig()};
};

// The registrar closes the connection the binding rides on (a restart, a
// fail-over, its idle limit): the line can no longer be called, says so, and
// registers again at once over a new connection.
TEST_F(RegistrationFlow, ClosedConnectionRegistersAgainAtOnce) {
    const int id = addTcpLine();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar_.waitForRequests(1));
    registrar_.close(registrar_.received()[0].connection);

    const auto lost = listener_->waitFor(2, 5000ms);
    EXPECT_EQ(lost.state, RegistrationState::Registering);
    EXPECT_EQ(lost.status, 503);
    EXPECT_EQ(lost.reason, "connection to the registrar closed");
    EXPECT_EQ(listener_->waitFor(3, 5000ms).state, RegistrationState::Registered);
    const auto received = registrar_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[1].connection, received[0].connection);
    EXPECT_EQ(received[1].request.header("CSeq").value_or(""), "2 REGISTER");
    EXPECT_EQ(test::armedDelayMs(ua_, id), 3570000);
    EXPECT_EQ(listener_->count(), 3u);
}

// The connection still takes our bytes but nothing comes back (a NAT that
// forgot the mapping, a host gone without a reset): the refresh times out,
// which ends that connection, and the line registers again over a new one.
TEST_F(RegistrationFlow, RefreshUnansweredOverItsConnectionRegistersOverANewOne) {
    const int id = addTcpLine();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar_.waitForRequests(1));
    const uint64_t first = registrar_.received()[0].connection;
    registrar_.mute(first);
    test::fireLineTimer(ua_, id);

    EXPECT_EQ(listener_->waitFor(2, 10000ms).state, RegistrationState::Registering);
    EXPECT_EQ(listener_->waitFor(3, 10000ms).state, RegistrationState::Registered);
    const auto received = registrar_.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].connection, first);
    EXPECT_NE(received[2].connection, first);
    EXPECT_EQ(test::armedDelayMs(ua_, id), 3570000);
}

// A registrar that drops every connection as soon as it has answered: the
// first loss registers again at once, the next ones back off, so the line
// does not send REGISTERs in a loop.
TEST_F(RegistrationFlow, ConnectionsDroppedRightAfterEachAnswerBackOff) {
    registrar_.closeAfterAnswering(true);
    const int id = addTcpLine();
    ASSERT_EQ(listener_->waitFor(4, 10000ms).state, RegistrationState::Registering);
    EXPECT_EQ(reportsFrom(1), (std::vector<std::string>{"Registered 200", "Registering 503", "Registered 200",
                                                        "Registering 503"}));
    EXPECT_EQ(test::armedDelayMs(ua_, id), 30000);
    EXPECT_EQ(registrar_.received().size(), 2u);
}

// A connection that closes under a line registered over another transport,
// or under one that is no longer registered, changes nothing.
TEST_F(RegistrationFlow, OtherConnectionsAndEndedBindingsAreLeftAlone) {
    const int id = addTcpLine();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar_.waitForRequests(1));
    // A connection of the registrar's own to us closes.
    auto& core = *ua_.core();
    SipTarget other = test::onLine(ua_, id, [](Line& l) { return l.flow; });
    ASSERT_NE(other.connectionId, 0u);
    other.connectionId += 100;
    core.loop.invoke([&] { core.onConnectionLost(other); });
    // An un-registered line's connection closes.
    ASSERT_TRUE(ua_.unregisterLine(id));
    ASSERT_EQ(listener_->waitFor(2).state, RegistrationState::Unregistered);
    registrar_.close(registrar_.received()[0].connection);
    EXPECT_FALSE(registrar_.waitForRequests(3, 1000ms));
    EXPECT_EQ(listener_->count(), 2u);
    EXPECT_EQ(ua_.registrationState(id), RegistrationState::Unregistered);
}

// Once a shutdown has begun, a connection that closes under a binding (the
// peer ending it while the last BYEs are out) sends no REGISTER and reports
// nothing: the phone is going away.
TEST_F(RegistrationFlow, ConnectionLostDuringShutdownRegistersNoMore) {
    const int id = addTcpLine();
    ASSERT_EQ(listener_->waitFor(1).state, RegistrationState::Registered);
    ASSERT_TRUE(registrar_.waitForRequests(1));
    auto& core = *ua_.core();
    const SipTarget flow = test::onLine(ua_, id, [](Line& l) { return l.flow; });
    ASSERT_NE(flow.connectionId, 0u);
    core.loop.invoke([&] {
        // As the shutdown leaves the lines.
        core.cancelLineTimers();
        core.closing = true;
        core.onConnectionLost(flow);
    });
    EXPECT_FALSE(registrar_.waitForRequests(2, 1000ms));
    EXPECT_EQ(listener_->count(), 1u);
    EXPECT_EQ(test::onLine(ua_, id, [](Line& l) { return l.refreshTimer; }), 0u);
    core.loop.invoke([&] { core.closing = false; });
}

}  // namespace registration_flow_test
}  // namespace
}  // namespace qvsip
