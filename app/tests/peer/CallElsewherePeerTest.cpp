// kamailio as the registrar of the person's two phones, this one (a PhoneCore)
// and a desk phone (an engine of its own), forking each call to both: a call
// the desk phone takes is logged here as answered with no missed-call notice,
// one the caller gives up on is missed on this phone as before.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestHost.h"
#include "engine/core/SoftphoneEngine.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/KamailioProxy.h"

namespace velphone {
namespace {
namespace call_elsewhere_peer_test {

using namespace test;
using namespace line_state;
using qvsip::CallState;
using qvsip::RegistrationState;
using qvsip::test::kKamailio;
using qvsip::test::RecordRoutingProxy;

constexpr int32_t kRegistered = static_cast<int32_t>(RegistrationState::Registered);

// The person's other phone, registered as the same user.
struct DeskPhone {
    qvsoftphone::test::AudioTap tap;
    std::shared_ptr<qvsoftphone::test::EventLog> events = std::make_shared<qvsoftphone::test::EventLog>();
    qvsoftphone::SoftphoneEngine engine{tap.device()};
    bool started = false;

    explicit DeskPhone(const std::string& registrar) {
        engine.setListener(events);
        auto config = qvsoftphone::test::loopbackConfig();
        config.line.user = "alice";
        config.line.domain = registrar;
        config.voicemailSubscribe = false;
        started = engine.start(config);
    }
    bool registered() {
        return qvsip::test::waitUntil(
            [&] {
                for (const auto& e : events->of("registration"))
                    if (e.state == RegistrationState::Registered) return true;
                return false;
            },
            kBound);
    }
};

class ForkedToTwoPhones : public testing::Test {
protected:
    void SetUp() override {
        if (!qvsip::test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_TRUE(registrar.start(true)) << registrar.output();
        Account account = peerAccount("alice");
        account.domain = registrar.hostPort();
        account.transport = "udp";
        rig.core.start(account);
        ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.registrationState() == kRegistered; }))
            << registrar.output();
        desk = std::make_unique<DeskPhone>(registrar.hostPort());
        ASSERT_TRUE(desk->started);
        ASSERT_TRUE(desk->registered()) << registrar.output();
        ASSERT_TRUE(bob.started);
    }
    // Bob calls the person; both phones ring. Bob's call id.
    int bobCalls() {
        const int id = bob.engine.makeCall("sip:alice@" + registrar.hostPort());
        if (id < 1) return -1;
        const bool ringing =
            rig.host.pumpUntil([&] { return rig.core.line(0) && rig.core.line(0)->state == kIncoming; });
        return ringing && desk->events->waitFor("incoming") ? id : -1;
    }

    RecordRoutingProxy registrar;
    CoreRig rig;
    std::unique_ptr<DeskPhone> desk;
    FarPhone bob{"bob"};
};

TEST_F(ForkedToTwoPhones, ACallTakenOnTheDeskPhoneIsNotMissedHere) {
    const int out = bobCalls();
    ASSERT_GT(out, 0) << registrar.output();
    ASSERT_TRUE(desk->engine.answerCall(desk->events->of("incoming")[0].call.id));
    ASSERT_TRUE(bob.reached(out, CallState::Connected));
    // kamailio cancels this phone's branch, saying another took the call.
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.line(0) == nullptr; })) << registrar.output();
    ASSERT_EQ(rig.core.callLog.entries.size(), 1u);
    const CallLogEntry& entry = rig.core.callLog.entries[0];
    EXPECT_EQ(entry.kind, CallLogIncoming);
    EXPECT_EQ(entry.duration, 0);
    EXPECT_EQ(entry.number, "bob");
    EXPECT_TRUE(rig.host.missed.empty());
    EXPECT_EQ(rig.core.store.loadCallLog().at(0).kind, CallLogIncoming);
    EXPECT_TRUE(bob.engine.hangupCall(out));
    EXPECT_TRUE(bob.reached(out, CallState::Terminated));
}

TEST_F(ForkedToTwoPhones, ACallTheCallerGivesUpOnIsMissed) {
    const int out = bobCalls();
    ASSERT_GT(out, 0) << registrar.output();
    ASSERT_TRUE(bob.engine.hangupCall(out));
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.line(0) == nullptr; })) << registrar.output();
    ASSERT_EQ(rig.core.callLog.entries.size(), 1u);
    EXPECT_EQ(rig.core.callLog.entries[0].kind, CallLogMissed);
    EXPECT_EQ(rig.host.missed, std::vector<std::string>{"bob"});
}

} // namespace call_elsewhere_peer_test
} // namespace
} // namespace velphone
