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

// The person's other phone, registered as the same user.
std::unique_ptr<FarPhone> deskPhone(const std::string& registrar) {
    return std::make_unique<FarPhone>("alice", [&](qvsoftphone::SoftphoneConfig& config) {
        config.line.domain = registrar;
        config.voicemailSubscribe = false;
    });
}

bool registered(FarPhone& phone) {
    return qvsip::test::waitUntil(
        [&] {
            for (const auto& e : phone.events->of("registration"))
                if (e.state == RegistrationState::Registered) return true;
            return false;
        },
        kBound);
}

class ForkedToTwoPhones : public testing::Test {
protected:
    void SetUp() override {
        if (!qvsip::test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_TRUE(registrar.start(true)) << registrar.output();
        ASSERT_TRUE(rig.startRegisteredAt(registrar.hostPort())) << registrar.output();
        desk = deskPhone(registrar.hostPort());
        ASSERT_TRUE(desk->started);
        ASSERT_TRUE(registered(*desk)) << registrar.output();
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
    std::unique_ptr<FarPhone> desk;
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
