// Hold and resume from our side against a hand-driven far phone: the
// re-INVITE or UPDATE that carries it, its outcome, the glare back-off.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ReofferTestSupport.h"

namespace qvsip {
namespace {
namespace hold_test {

using namespace std::chrono_literals;
using namespace reoffertest;

int mediaDirection(Rig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto* call = core.findCall(id);
        return call && call->media ? call->media->direction() : -1;
    });
}

bool localHold(Rig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto* call = core.findCall(id);
        return call && call->localHold;
    });
}

TEST(Hold, HoldAndResumeGoOutAsReinvitesAndChangeTheMediaOnTheirAnswers) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    ASSERT_EQ(mediaDirection(rig, call.id), 0);

    ASSERT_TRUE(rig.ua.holdCall(call.id));
    const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
    EXPECT_EQ(incomingtest::toTag(hold), call.dialog.fromTag);
    EXPECT_EQ(incomingtest::joined(hold, "Supported"), "100rel, replaces, timer");
    EXPECT_EQ(incomingtest::joined(hold, "Allow"), UserAgent::Impl::kAllowedMethods);
    // We answered without a Session-Expires from the caller, so we refresh.
    EXPECT_EQ(hold.header("Session-Expires"), "1800;refresher=uac");
    EXPECT_EQ(hold.header("Min-SE"), "90");
    EXPECT_EQ(directionOf(hold.body), SdpDirection::SendOnly);
    // Until the answer the media plays on, and no other offer may start.
    EXPECT_EQ(mediaDirection(rig, call.id), 0);
    EXPECT_FALSE(rig.ua.unholdCall(call.id));

    rig.phone->send(reply(hold, 200, farSdp("recvonly", 2)));
    const auto acks = requestsOf(*rig.phone, "ACK", 1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].cseq()->number, hold.cseq()->number);
    ASSERT_TRUE(calltest::eventually([&] { return mediaDirection(rig, call.id) == 1; }));
    EXPECT_TRUE(localHold(rig, call.id));
    ASSERT_FALSE(rig.updates->updates().empty());
    EXPECT_TRUE(rig.updates->updates().back().localHold);

    // Held already: true, and nothing is sent.
    EXPECT_TRUE(rig.ua.holdCall(call.id));
    EXPECT_TRUE(rig.ua.unholdCall(call.id));
    const auto both = requestsOf(*rig.phone, "INVITE", 2);
    ASSERT_EQ(both.size(), 2u);
    const SipMessage resume = both[1];
    EXPECT_EQ(directionOf(resume.body), SdpDirection::SendRecv);
    EXPECT_GT(resume.cseq()->number, hold.cseq()->number);
    rig.phone->send(reply(resume, 200, farSdp("sendrecv", 3)));
    ASSERT_TRUE(calltest::eventually([&] { return mediaDirection(rig, call.id) == 0; }));
    EXPECT_FALSE(localHold(rig, call.id));
    EXPECT_EQ(distinct(*rig.phone, "INVITE").size(), 2u);
}

// The far phone calls again with Replaces naming the call: the new call as
// reported and our 200 to it (none when they did not come).
std::pair<std::optional<CallInfo>, std::optional<SipMessage>> replace(HoldRig& rig, const Connected& named) {
    Dialog other;
    SipMessage invite = rig.phone->invite(other, farSdp());
    invite.addHeader("Replaces", named.dialog.callId + ";to-tag=" + named.dialog.toTag + ";from-tag=" +
                                     named.dialog.fromTag);
    const size_t reported = rig.listener->incoming().size();
    rig.phone->send(invite);
    const auto info = rig.listener->waitIncoming(reported + 1);
    std::optional<SipMessage> ok;
    rig.phone->waitFor([&] {
        for (const auto& r : rig.phone->responses("INVITE", 200))
            if (r.message.callId() == other.callId) ok = r.message;
        return ok.has_value();
    });
    return {info, ok};
}

// RFC 3891: a call that replaces one we hold takes its place held: its 2xx
// answers sendonly, its media only sends, and resuming it is a re-INVITE.
TEST(Hold, ACallReplacingAHeldCallIsAnsweredHeld) {
    HoldRig rig;
    Connected held = connect(rig);
    ASSERT_NE(held.id, -1);
    ASSERT_TRUE(rig.ua.holdCall(held.id));
    const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
    rig.phone->send(reply(hold, 200, farSdp("recvonly", 2)));
    ASSERT_TRUE(calltest::eventually([&] { return localHold(rig, held.id); }));

    const auto [info, ok] = replace(rig, held);
    ASSERT_TRUE(info && ok);
    EXPECT_EQ(info->replacesCallId, held.id);
    const int id = info->id;
    EXPECT_EQ(directionOf(ok->body), SdpDirection::SendOnly);
    EXPECT_TRUE(localHold(rig, id));
    EXPECT_TRUE(rig.ua.callInfo(id).value_or(CallInfo{}).localHold);
    EXPECT_TRUE(calltest::eventually([&] { return mediaDirection(rig, id) == 1; }));
    // The listener hears the hold as it hears one of ours.
    const auto heldUpdate = [&](int id) {
        for (const CallInfo& update : rig.updates->updates())
            if (update.id == id && update.localHold) return true;
        return false;
    };
    EXPECT_TRUE(calltest::eventually([&] { return heldUpdate(id); }));

    // A call replacing one that is not held talks at once.
    Connected talking = connect(rig);
    ASSERT_NE(talking.id, -1);
    const auto [replacing, answered] = replace(rig, talking);
    ASSERT_TRUE(replacing && answered);
    EXPECT_EQ(directionOf(answered->body), SdpDirection::SendRecv);
    EXPECT_FALSE(localHold(rig, replacing->id));
    EXPECT_FALSE(heldUpdate(replacing->id));
}

// Our hold and resume met by answers that receive or not: we send only where
// the answer receives (RFC 3264 section 7); none of these answers is the far
// end holding us.
TEST(Hold, OurOffersSendOnlyWhereTheAnswerReceives) {
    struct Step {
        bool hold;
        const char* answer;
        int media;
    };
    const Step steps[] = {
        {true, "inactive", 3},
        {false, "sendonly", 2},
        {true, "recvonly", 1},
        {false, "sendrecv", 0},
    };
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    int version = 2;
    size_t invites = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.hold ? "hold" : "resume") + " answered " + step.answer);
        ASSERT_TRUE(step.hold ? rig.ua.holdCall(call.id) : rig.ua.unholdCall(call.id));
        ++invites;
        const SipMessage offer = requestsOf(*rig.phone, "INVITE", invites).at(invites - 1);
        rig.phone->send(reply(offer, 200, farSdp(step.answer, version++)));
        EXPECT_TRUE(calltest::eventually([&] { return mediaDirection(rig, call.id) == step.media; }))
            << "media direction " << mediaDirection(rig, call.id);
        const CallInfo info = rig.ua.callInfo(call.id).value_or(CallInfo{});
        EXPECT_EQ(info.localHold, step.hold);
        EXPECT_FALSE(info.remoteHold);
    }
}

TEST(Hold, OnlyAConnectedCallIsHeld) {
    HoldRig rig;
    incomingtest::Ringing ringing = incomingtest::ring(rig, farSdp());
    ASSERT_NE(ringing.id, -1);
    EXPECT_FALSE(rig.ua.holdCall(ringing.id));
    EXPECT_FALSE(rig.ua.holdCall(999));
    EXPECT_TRUE(rig.phone->requests("INVITE").empty());
}

struct RefusalCase {
    const char* name;
    int status;
    bool endsWithBye;
};

TEST(Hold, RefusedHoldTable) {
    const RefusalCase cases[] = {
        {"offer refused", 488, false},
        {"forbidden", 403, false},
        {"server error", 500, false},
        // The line has no server of its own: the challenge gets no answer.
        {"a challenge not answered", 407, false},
        {"dialog gone", 481, true},
        {"timed out at the peer", 408, true},
        {"remote target not found", 404, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(rig.ua.holdCall(call.id));
        const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
        SipMessage refusal = reply(hold, c.status);
        if (c.status == 407) refusal.addHeader("Proxy-Authenticate", "Digest realm=\"elsewhere\", nonce=\"n1\"");
        rig.phone->send(refusal);
        if (c.endsWithBye) {
            EXPECT_EQ(requestsOf(*rig.phone, "BYE", 1).size(), 1u);
            continue;
        }
        // The wish is undone and told; the media never changed.
        ASSERT_TRUE(calltest::eventually([&] { return !localHold(rig, call.id); }));
        ASSERT_TRUE(calltest::eventually([&] { return !rig.updates->updates().empty(); }));
        EXPECT_FALSE(rig.updates->updates().back().localHold);
        EXPECT_EQ(mediaDirection(rig, call.id), 0);
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
        EXPECT_TRUE(distinct(*rig.phone, "BYE").empty());
        // A new hold may go out at once.
        EXPECT_TRUE(rig.ua.holdCall(call.id));
        EXPECT_EQ(requestsOf(*rig.phone, "INVITE", 2).size(), 2u);
    }
}

// The peer does not own the Call-ID of a call it placed, so our retries wait
// 0 to 2 s (RFC 3261 section 14.1); after three the hold counts as failed.
TEST(Hold, GlareIsRetriedThreeTimesThenTheHoldFails) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.holdCall(call.id));
    for (size_t n = 1; n <= 4; ++n) {
        const auto invites = requestsOf(*rig.phone, "INVITE", n, 5s);
        ASSERT_EQ(invites.size(), n);
        if (n > 1) {
            const auto received = distinct(*rig.phone, "INVITE");
            const auto gap = received[n - 1].at - received[n - 2].at;
            EXPECT_LT(gap, 2500ms) << "retry " << n - 1;
            EXPECT_EQ(directionOf(invites[n - 1].body), SdpDirection::SendOnly);
            EXPECT_GT(invites[n - 1].cseq()->number, invites[n - 2].cseq()->number);
        }
        rig.phone->send(reply(invites[n - 1], 491));
    }
    ASSERT_TRUE(calltest::eventually([&] { return !localHold(rig, call.id); }, 5s));
    EXPECT_FALSE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() > 4; }, 2500ms));
    EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
}

// RFC 3311 section 5.2, RFC 3261 section 14.2: 500 with Retry-After says the
// far end's own offer crossed ours; ours goes again after that pause, as a
// hold (the wish kept meanwhile) or as a session refresh.
struct CrossedCase {
    const char* name;
    const char* method;
    bool hold;
};

TEST(Hold, AReofferAnswered500WithRetryAfterGoesAgainAfterItTable) {
    const CrossedCase cases[] = {
        {"hold by re-INVITE", "INVITE", true},
        {"session refresh by UPDATE", "UPDATE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call = connect(rig);  // the caller allows UPDATE
        ASSERT_NE(call.id, -1);
        if (c.hold) {
            ASSERT_TRUE(rig.ua.holdCall(call.id));
        } else {
            rig.onLoop([&](UserAgent::Impl& core) {
                core.sendReoffer(*core.findCall(call.id), false, true);
                return 0;
            });
        }
        const SipMessage first = requestsOf(*rig.phone, c.method, 1).at(0);
        SipMessage crossed = reply(first, 500);
        crossed.addHeader("Retry-After", "1");
        rig.phone->send(crossed);
        // Meanwhile the hold is still what was asked for, and nothing was told.
        const auto again = requestsOf(*rig.phone, c.method, 2, 10s);
        ASSERT_EQ(again.size(), 2u);
        const auto received = distinct(*rig.phone, c.method);
        EXPECT_GE(received[1].at - received[0].at, 900ms);
        EXPECT_GT(again[1].cseq()->number, again[0].cseq()->number);
        EXPECT_EQ(localHold(rig, call.id), c.hold);
        EXPECT_TRUE(rig.updates->updates().empty());
        if (c.hold) {
            EXPECT_EQ(directionOf(again[1].body), SdpDirection::SendOnly);
            rig.phone->send(reply(again[1], 200, farSdp("recvonly", 2)));
            ASSERT_TRUE(calltest::eventually([&] { return mediaDirection(rig, call.id) == 1; }));
            EXPECT_TRUE(localHold(rig, call.id));
        } else {
            EXPECT_TRUE(again[1].body.empty());
            rig.phone->send(reply(again[1], 200));
        }
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
    }
}

struct MethodCase {
    const char* name;
    bool preferUpdate;
    const char* method;
};

TEST(Hold, UpdateOnlyWhenPreferredAndAllowedTable) {
    const MethodCase cases[] = {
        {"default settings", false, "INVITE"},
        {"UPDATE preferred", true, "UPDATE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.preferUpdate = c.preferUpdate;
        HoldRig rig(config);
        Connected call = connect(rig);  // the caller allows UPDATE
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(rig.ua.holdCall(call.id));
        const auto sent = requestsOf(*rig.phone, c.method, 1);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(directionOf(sent[0].body), SdpDirection::SendOnly);
        rig.phone->send(reply(sent[0], 200, farSdp("recvonly", 2)));
        ASSERT_TRUE(calltest::eventually([&] { return mediaDirection(rig, call.id) == 1; }));
        // An UPDATE has no ACK.
        if (std::string(c.method) == "UPDATE") {
            EXPECT_TRUE(rig.phone->requests("ACK").empty());
        }
    }
}

}  // namespace hold_test
}  // namespace
}  // namespace qvsip
