// Reliable provisional responses, server side, against a hand-driven caller
// on loopback with T1 = 30 ms: when the 180 is reliable, its repeats until
// the PRACK, the PRACK's answers, and the refusal when no PRACK comes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReofferTestSupport.h"

namespace qvsip {
namespace {
namespace reliable_test {

using namespace std::chrono_literals;
using namespace reoffertest;

struct RingCase {
    const char* name;
    bool enable100rel;
    const char* supported;
    const char* require;
    bool reliable;
};

TEST(Reliable180, WhenThe180IsReliableTable) {
    const RingCase cases[] = {
        {"caller supports it", true, "100rel", nullptr, true},
        {"caller supports it, ours switched off", false, "100rel", nullptr, false},
        {"caller requires it", true, nullptr, "100rel", true},
        {"caller requires it, ours switched off", false, nullptr, "100rel", true},
        {"caller does not mention it", true, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.enable100rel = c.enable100rel;
        Rig rig(config);
        Dialog dialog;
        SipMessage invite = rig.phone->invite(dialog, farSdp());
        if (c.supported) invite.addHeader("Supported", c.supported);
        if (c.require) invite.addHeader("Require", c.require);
        rig.phone->send(invite);
        const auto ringing = rig.phone->response("INVITE", 180);
        ASSERT_TRUE(ringing);
        EXPECT_EQ(ringing->header("Require").has_value(), c.reliable);
        const auto rseq = toUInt32(ringing->header("RSeq").value_or(""));
        EXPECT_EQ(rseq.has_value(), c.reliable);
        if (rseq) {
            EXPECT_EQ(ringing->header("Require"), "100rel");
            EXPECT_GE(*rseq, 1u);
            EXPECT_LE(*rseq, 0x3FFFFFFFu);
        }
        EXPECT_FALSE(ringing->header("User-Agent"));
        EXPECT_TRUE(ringing->body.empty());
    }
}

struct Reliable {
    Dialog dialog;
    int id = -1;
    uint32_t rseq = 0;
    // Taken just before the INVITE: nothing the call sends can leave earlier.
    incomingtest::Clock::time_point invitedAt;
};

Reliable ringReliably(Rig& rig) {
    Reliable r;
    SipMessage invite = rig.phone->invite(r.dialog, farSdp());
    invite.addHeader("Require", "100rel");
    r.invitedAt = incomingtest::Clock::now();
    rig.phone->send(invite);
    const auto info = rig.listener->waitIncoming();
    const auto ringing = rig.phone->response("INVITE", 180);
    if (!info || !ringing) return r;
    r.id = info->id;
    r.dialog.toTag = incomingtest::toTag(*ringing);
    r.rseq = toUInt32(ringing->header("RSeq").value_or("")).value_or(0);
    return r;
}

SipMessage prack(Rig& rig, Reliable& r, const std::string& rack) {
    SipMessage m = rig.phone->newRequest("PRACK", r.dialog, ++r.dialog.cseq);
    if (!rack.empty()) m.addHeader("RAck", rack);
    return m;
}

// Without a PRACK the 180 goes out at 0, 1, 3, 7, 15, 31 and 63 x T1, and
// the call is refused with 500 at 64 x T1.
TEST(Reliable180, WithoutPrackItRepeatsThenTheCallIsRefused) {
    Rig rig;
    calltest::LogCapture log;
    Reliable r = ringReliably(rig);
    ASSERT_NE(r.id, -1);
    const auto refused = rig.phone->response("INVITE", 500);
    ASSERT_TRUE(refused);
    const auto ringing = rig.phone->responses("INVITE", 180);
    EXPECT_GE(ringing.size(), 5u);  // a loaded machine may merge the last two
    EXPECT_LE(ringing.size(), 7u);
    // Doubling gaps: repeat i leaves no earlier than (2^i - 1) x T1 after the
    // INVITE. Arrival times only bound it from below: a loaded receiver reads
    // several repeats at once.
    const auto t1 = incomingtest::loopbackConfig().t1;
    for (size_t i = 1; i < ringing.size(); ++i) {
        EXPECT_GE(ringing[i].at - r.invitedAt, ((1 << i) - 1) * t1) << "repeat " << i;
        EXPECT_EQ(ringing[i].message.header("RSeq"), ringing[0].message.header("RSeq"));
    }
    EXPECT_GE(rig.phone->responses("INVITE", 500).front().at - r.invitedAt, 64 * t1);
    const auto ended = rig.listener->waitState(r.id, CallState::Terminated);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 500);
    EXPECT_EQ(ended->reason, "Server Internal Error");
    EXPECT_TRUE(log.contains("call " + std::to_string(r.id) + ": no PRACK received"));
}

TEST(Reliable180, APrackStopsTheRepeatsAndTheCallRingsOn) {
    Rig rig;
    Reliable r = ringReliably(rig);
    ASSERT_NE(r.id, -1);
    // The CSeq part of RAck is not examined.
    const SipMessage ack = prack(rig, r, std::to_string(r.rseq) + " 999 INVITE");
    rig.phone->send(ack);
    const auto ok = finalAnswer(*rig.phone, ack);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
    EXPECT_EQ(incomingtest::toTag(*ok), r.dialog.toTag);
    ASSERT_TRUE(calltest::eventually([&] {
        return rig.onLoop([&](UserAgent::Impl& core) {
            const auto* c = core.findCall(r.id);
            return c && !c->reliable1xxPending && c->reliable1xxTimer == 0 && c->prackTimer == 0;
        });
    }));
    // Past the PRACK wait the call still rings and can be answered.
    const size_t count = rig.phone->responses("INVITE", 180).size();
    EXPECT_FALSE(rig.phone->waitFor([&] { return !rig.phone->responses("INVITE", 500).empty(); }, 2500ms));
    EXPECT_LE(rig.phone->responses("INVITE", 180).size(), count + 1);  // one may have crossed the PRACK
    EXPECT_TRUE(rig.ua.answerCall(r.id));
    EXPECT_TRUE(rig.phone->response("INVITE", 200));
}

struct PrackCase {
    const char* name;
    std::string rack;
    bool ourDialog;
};

TEST(Reliable180, PracksThatMatchNothingGet481Table) {
    const PrackCase cases[] = {
        {"no RAck", "", true},
        {"RAck not a number", "abc 1 INVITE", true},
        {"another RSeq", "", true},
        {"unknown dialog", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Reliable r = ringReliably(rig);
        ASSERT_NE(r.id, -1);
        std::string rack = c.rack;
        if (std::string(c.name) == "another RSeq") rack = std::to_string(r.rseq + 1) + " 1 INVITE";
        if (std::string(c.name) == "unknown dialog") rack = std::to_string(r.rseq) + " 1 INVITE";
        Reliable target = r;
        if (!c.ourDialog) target.dialog.toTag = "nosuchtag";
        const SipMessage m = prack(rig, target, rack);
        rig.phone->send(m);
        const auto answer = finalAnswer(*rig.phone, m);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 481);
        EXPECT_TRUE(rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(r.id)->reliable1xxPending; }));
    }
}

TEST(Reliable180, AnsweringBeforeThePrackStopsTheRepeatsAndALatePrackIsStillAnswered) {
    Rig rig;
    Reliable r = ringReliably(rig);
    ASSERT_NE(r.id, -1);
    ASSERT_TRUE(rig.ua.answerCall(r.id));
    ASSERT_TRUE(rig.phone->response("INVITE", 200));
    rig.onLoop([&](UserAgent::Impl& core) {
        const auto* c = core.findCall(r.id);
        EXPECT_FALSE(c->reliable1xxPending);
        EXPECT_EQ(c->reliable1xxTimer, 0u);
        EXPECT_EQ(c->prackTimer, 0u);
        return 0;
    });
    for (int i = 0; i < 2; ++i) {
        const SipMessage late = prack(rig, r, std::to_string(r.rseq) + " 1 INVITE");
        rig.phone->send(late);
        const auto ok = finalAnswer(*rig.phone, late);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->statusCode, 200);
    }
}

}  // namespace reliable_test
}  // namespace
}  // namespace qvsip
