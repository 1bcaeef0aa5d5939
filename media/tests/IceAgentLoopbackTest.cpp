#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "IceLoopbackHarness.h"
#include "IceTestSupport.h"

namespace qvsip {
namespace {
namespace ice_agent_loopback_test {

using namespace icetest;
using std::chrono::milliseconds;

constexpr milliseconds kLimit(15000);  // far beyond what any case needs

struct LoopbackCase {
    const char* name;
    bool aControlling;
    bool bControlling;
    int components;
    int dropFirstRequests;  // of each agent's checks
    bool lateAnswer;        // A learns B's description only after B started checking
};

const LoopbackCase kCases[] = {
    {"controlling and controlled", true, false, 2, 0, false},
    {"one component", true, false, 1, 0, false},
    {"checks lost", true, false, 2, 3, false},
    {"role conflict, both controlling", true, true, 2, 0, false},
    {"role conflict, both controlled", false, false, 2, 0, false},
    {"role conflict with checks lost", true, true, 1, 2, false},
    {"checks before the answer", true, false, 2, 0, true},
};

class IceAgentLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(IceAgentLoopback, BothAgentsComplete) {
    const auto& c = GetParam();
    LoopbackEndpoint a(c.aControlling, c.components);
    LoopbackEndpoint b(c.bControlling, c.components);
    if (c.dropFirstRequests > 0) {
        for (auto* e : {&a, &b}) {
            auto remaining = std::make_shared<int>(c.dropFirstRequests);
            e->setDrop([remaining](int, const StunMessage& m) {
                return m.messageClass == StunClass::Request && (*remaining)-- > 0;
            });
        }
    }

    a.agent->gather(a.bases());
    b.agent->gather(b.bases());
    ASSERT_TRUE(a.agent->gatheringDone());
    ASSERT_TRUE(b.agent->gatheringDone());

    // Set when A has answered one of B's checks.
    auto answered = std::make_shared<std::promise<void>>();
    auto answeredOnce = std::make_shared<std::once_flag>();
    if (c.lateAnswer) {
        a.setDrop([answered, answeredOnce](int, const StunMessage& m) {
            if (m.messageClass == StunClass::SuccessResponse) std::call_once(*answeredOnce, [&] { answered->set_value(); });
            return false;
        });
    }

    LoopbackPump pump(a, b);
    exchangeDescriptions(a, b);
    if (c.lateAnswer) {
        b.agent->startChecks();
        // B's checks reach A before A knows anything of B: answered at once,
        // kept, and replayed when A starts its checks.
        ASSERT_EQ(answered->get_future().wait_for(kLimit), std::future_status::ready);
    }
    exchangeDescriptions(b, a);
    a.agent->startChecks();
    b.agent->startChecks();

    ASSERT_TRUE(a.waitFor(IceState::Completed, kLimit)) << toString(a.agent->state());
    ASSERT_TRUE(b.waitFor(IceState::Completed, kLimit)) << toString(b.agent->state());

    EXPECT_NE(a.agent->isControlling(), b.agent->isControlling());
    for (int component = 1; component <= c.components; ++component) {
        SCOPED_TRACE(component);
        EXPECT_EQ(a.agent->selectedRemoteAddress(component), b.bases()[size_t(component - 1)]);
        EXPECT_EQ(b.agent->selectedRemoteAddress(component), a.bases()[size_t(component - 1)]);
    }
    EXPECT_FALSE(a.agent->selectedRemoteAddress(c.components + 1));
    EXPECT_GE(a.selections().size(), size_t(c.components));
    if (c.dropFirstRequests > 0) {
        EXPECT_EQ(a.dropped() + b.dropped(), 2 * c.dropFirstRequests);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IceAgentLoopback, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoopbackCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// Our offer reached two forks; A answered first and its pair was selected,
// then B answered the call: the agent checks B and selects B's pair, while
// A's checks still come.
TEST(IceAgentLoopbackFork, TheAnsweringForkIsCheckedAfresh) {
    LoopbackEndpoint us(true, 1), forkA(false, 1), forkB(false, 1);
    for (auto* e : {&us, &forkA, &forkB}) e->agent->gather(e->bases());
    LoopbackPump pump({&us, &forkA, &forkB});
    exchangeDescriptions(us, forkA);
    exchangeDescriptions(us, forkB);
    exchangeDescriptions(forkA, us);
    us.agent->startChecks();
    forkA.agent->startChecks();
    ASSERT_TRUE(us.waitFor(IceState::Completed, kLimit)) << toString(us.agent->state());
    ASSERT_EQ(us.agent->selectedRemoteAddress(1), forkA.bases()[0]);

    us.agent->forgetRemote();
    EXPECT_EQ(us.agent->state(), IceState::New);
    EXPECT_FALSE(us.agent->selectedRemoteAddress(1));
    exchangeDescriptions(forkB, us);
    us.agent->startChecks();
    forkB.agent->startChecks();
    ASSERT_TRUE(forkB.waitFor(IceState::Completed, kLimit)) << toString(forkB.agent->state());
    // The agent reports a selection after it has made it: wait for both.
    const auto selectedB = [&] {
        const auto selections = us.selections();
        return us.agent->selectedRemoteAddress(1) == forkB.bases()[0] && !selections.empty() &&
               selections.back().second == forkB.bases()[0];
    };
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!selectedB() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(us.agent->selectedRemoteAddress(1), forkB.bases()[0]);
    EXPECT_TRUE(us.agent->isControlling());
    EXPECT_EQ(us.selections().back().second, forkB.bases()[0]);
}

// Once both agents have concluded, each describes only its end of the
// selected pairs, and the controlling one the far ends too. A restart on both
// (new credentials, the same sockets) concludes again.
TEST(IceAgentLoopbackRestart, DescriptionAfterConclusionAndRestart) {
    LoopbackEndpoint a(true, 2);
    LoopbackEndpoint b(false, 2);
    a.agent->gather(a.bases());
    b.agent->gather(b.bases());
    LoopbackPump pump(a, b);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string ufrag = a.agent->localUfrag();
        const std::string password = b.agent->localPassword();
        if (round == 1) {
            a.agent->restart();
            b.agent->restart();
            EXPECT_NE(a.agent->localUfrag(), ufrag);
            EXPECT_NE(b.agent->localPassword(), password);
            EXPECT_FALSE(a.agent->describe().concluded);
            EXPECT_EQ(a.agent->describe().candidates, a.agent->localCandidates());
            EXPECT_FALSE(a.agent->selectedRemoteAddress(1));
            // The listener hears the restart in order, but not always before
            // restart returns: until it has, it still holds the last round's
            // Completed.
            ASSERT_TRUE(a.waitFor(IceState::New, kLimit));
            ASSERT_TRUE(b.waitFor(IceState::New, kLimit));
        }
        exchangeDescriptions(a, b);
        exchangeDescriptions(b, a);
        a.agent->startChecks();
        b.agent->startChecks();
        ASSERT_TRUE(a.waitFor(IceState::Completed, kLimit)) << toString(a.agent->state());
        ASSERT_TRUE(b.waitFor(IceState::Completed, kLimit)) << toString(b.agent->state());

        const auto ours = a.agent->describe();
        const auto theirs = b.agent->describe();
        ASSERT_TRUE(ours.concluded && theirs.concluded);
        EXPECT_TRUE(ours.controlling);
        EXPECT_FALSE(theirs.controlling);
        ASSERT_EQ(ours.candidates.size(), 2u);
        ASSERT_EQ(ours.remoteSelected.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(ours.candidates[i].address, a.bases()[i]);
            EXPECT_EQ(ours.remoteSelected[i].address, b.bases()[i]);
            EXPECT_EQ(theirs.candidates[i].address, b.bases()[i]);
        }
        EXPECT_EQ(ours.rtp->address, a.bases()[0]);
        EXPECT_EQ(ours.rtcp->address, a.bases()[1]);
    }
}

// Both agents start controlling and A wins the conflict (RFC 8445 section
// 7.3.1.1). The first 487 to each of B's two checks is lost, so the 487s to
// their retransmissions reach B after both checks went out; A's own checks
// are held back until B has claimed the controlled role on each component, so
// only the 487s decide B's role. B becomes controlled and stays so: every
// check it starts after its first two claims the controlled role.
TEST(IceAgentLoopbackRoleConflict, RepeatedConflictAnswersLeaveTheLoserControlled) {
    LoopbackEndpoint a(true, 2);
    LoopbackEndpoint b(true, 2);
    IceAgentTestPeer::setTieBreaker(*a.agent, 1000);
    IceAgentTestPeer::setTieBreaker(*b.agent, 10);

    struct Watch {
        std::mutex mutex;
        std::set<std::array<uint8_t, 12>> conflicted;  // B's checks A has answered 487
        std::set<std::array<uint8_t, 12>> started;     // B's checks, retransmissions not counted
        std::vector<bool> claimsControl;               // per started check of B, in order
        std::set<int> controlledOn;                    // components on which B claimed controlled
    };
    auto watch = std::make_shared<Watch>();
    a.setDrop([watch](int, const StunMessage& m) {
        std::lock_guard lock(watch->mutex);
        if (m.messageClass == StunClass::ErrorResponse) return watch->conflicted.insert(m.transactionId).second;
        return m.messageClass == StunClass::Request && watch->controlledOn.size() < 2;
    });
    b.setDrop([watch](int component, const StunMessage& m) {
        if (m.messageClass != StunClass::Request) return false;
        std::lock_guard lock(watch->mutex);
        if (!watch->started.insert(m.transactionId).second) return false;
        const bool claimsControl = m.findAttribute(kStunIceControlling) != nullptr;
        watch->claimsControl.push_back(claimsControl);
        if (!claimsControl) watch->controlledOn.insert(component);
        return false;
    });

    LoopbackPump pump(a, b);
    gatherExchangeAndStart(a, b);
    ASSERT_TRUE(a.waitFor(IceState::Completed, kLimit)) << toString(a.agent->state());
    ASSERT_TRUE(b.waitFor(IceState::Completed, kLimit)) << toString(b.agent->state());

    EXPECT_TRUE(a.agent->isControlling());
    EXPECT_FALSE(b.agent->isControlling());
    std::lock_guard lock(watch->mutex);
    EXPECT_GE(watch->conflicted.size(), 1u);
    ASSERT_GE(watch->claimsControl.size(), 3u);
    EXPECT_TRUE(watch->claimsControl[0]);
    for (size_t i = 2; i < watch->claimsControl.size(); ++i) EXPECT_FALSE(watch->claimsControl[i]) << "check " << i;
}

TEST(IceAgentLoopbackFailure, SilentPeerFailsAfterCheckingTimeout) {
    IceConfig config;
    config.checkingTimeoutMs = 600;
    LoopbackEndpoint a(true, 1, config);
    LoopbackEndpoint b(false, 1);
    b.setDrop([](int, const StunMessage&) { return true; });  // B never answers
    LoopbackPump pump(a, b);
    gatherExchangeAndStart(a, b);
    EXPECT_TRUE(a.waitFor(IceState::Failed, kLimit));
    EXPECT_EQ(a.agent->state(), IceState::Failed);
    EXPECT_FALSE(a.agent->selectedRemoteAddress(1));
}

}  // namespace ice_agent_loopback_test
}  // namespace
}  // namespace qvsip
