// The phone registered at kamailio with both lines held by strangers' calls
// ringing straight to its port: a call that reaches the person through
// kamailio still takes a line, and the stranger whose call gave it up hears
// busy.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreTestHost.h"
#include "engine/core/SoftphoneEngine.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/KamailioProxy.h"

namespace velphone {
namespace {
namespace stranger_calls_peer_test {

using namespace test;
using namespace line_state;
using qvsip::CallState;
using qvsip::test::kKamailio;
using qvsip::test::RecordRoutingProxy;

// A phone that calls straight to this one's port from a loopback host of its
// own, none of the account's servers.
FarPhone stranger(const std::string& host) {
    return FarPhone("100", [&](qvsoftphone::SoftphoneConfig& config) { config.ua.bindAddress = host; });
}

// The call's end as that phone saw it: its status, 0 when none came.
int endStatus(FarPhone& phone, int callId) {
    if (!phone.reached(callId, CallState::Terminated)) return 0;
    return phone.events->lastOf(callId).statusCode;
}

TEST(StrangerCalls, TwoRingingStrangersLeaveALineToTheProvidersCall) {
    if (!qvsip::test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    RecordRoutingProxy registrar;
    ASSERT_TRUE(registrar.start(true)) << registrar.output();
    CoreRig rig;
    ASSERT_TRUE(rig.startRegisteredAt(registrar.hostPort())) << registrar.output();

    FarPhone first = stranger("127.0.0.3");
    FarPhone second = stranger("127.0.0.4");
    ASSERT_TRUE(first.started && second.started);
    const std::string us = "sip:alice@127.0.0.1:" + std::to_string(sipPortOf(rig.core));
    const int one = first.engine.makeCall(us);
    ASSERT_GT(one, 0);
    ASSERT_TRUE(rig.host.pumpUntil([&] { return rig.core.line(0) != nullptr || rig.core.line(1) != nullptr; }));
    const int two = second.engine.makeCall(us);
    ASSERT_GT(two, 0);
    const auto bothRinging = [&] {
        return rig.core.line(0) && rig.core.line(1) && rig.core.line(0)->state == kIncoming &&
               rig.core.line(1)->state == kIncoming;
    };
    ASSERT_TRUE(rig.host.pumpUntil(bothRinging));
    EXPECT_FALSE(rig.core.line(0)->fromAccountServer);
    EXPECT_FALSE(rig.core.line(1)->fromAccountServer);
    ASSERT_TRUE(first.events->waitForState(one, CallState::Ringing));
    ASSERT_TRUE(second.events->waitForState(two, CallState::Ringing));

    // Bob reaches the person through kamailio.
    FarPhone bob("bob");
    ASSERT_TRUE(bob.started);
    const int call = bob.engine.makeCall("sip:alice@" + registrar.hostPort());
    ASSERT_GT(call, 0);
    int slot = -1;
    ASSERT_TRUE(rig.host.pumpUntil([&] {
        for (int i = 0; i < 2; ++i)
            if (rig.core.line(i) && rig.core.line(i)->number == "bob") slot = i;
        return slot >= 0;
    })) << registrar.output();
    EXPECT_TRUE(rig.core.line(slot)->fromAccountServer);
    EXPECT_EQ(rig.core.line(slot)->state, kIncoming);
    ASSERT_TRUE(bob.reached(call, CallState::Ringing));
    // The stranger whose line it took is refused busy; the other rings on.
    const auto ended = [](FarPhone& stranger, int id) {
        return stranger.events->lastOf(id).state == CallState::Terminated;
    };
    ASSERT_TRUE(rig.host.pumpUntil([&] { return ended(first, one) || ended(second, two); }));
    const bool firstGaveWay = ended(first, one);
    FarPhone& displaced = firstGaveWay ? first : second;
    FarPhone& ringing = firstGaveWay ? second : first;
    const int displacedCall = firstGaveWay ? one : two;
    const int ringingCall = firstGaveWay ? two : one;
    EXPECT_EQ(endStatus(displaced, displacedCall), 486);
    EXPECT_EQ(ringing.events->lastOf(ringingCall).state, CallState::Ringing);
    ASSERT_NE(rig.core.line(1 - slot), nullptr);
    EXPECT_EQ(rig.core.line(1 - slot)->state, kIncoming);

    // The person answers the call that came through the account.
    rig.core.answerCall(rig.core.line(slot)->callId);
    ASSERT_TRUE(bob.reached(call, CallState::Connected));
    EXPECT_TRUE(bob.engine.hangupCall(call));
    EXPECT_TRUE(bob.reached(call, CallState::Terminated));
    EXPECT_TRUE(ringing.engine.hangupCall(ringingCall));
    EXPECT_TRUE(ringing.events->waitForState(ringingCall, CallState::Terminated));
}

} // namespace stranger_calls_peer_test
} // namespace
} // namespace velphone
