// Reliable provisional responses, server side, against a hand-driven caller
// on loopback with T1 = 30 ms: when the 180 is reliable, its repeats until
// the PRACK, the PRACK's answers, and the refusal when no PRACK comes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReofferTestSupport.h"
#include "foundation/SocketAddress.h"
#include "media/MediaSession.h"
#include "media/SdpSession.h"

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
    // The INVITE comes without an offer.
    bool lateOffer = false;
};

// RFC 3262 section 5: the first reliable response to an INVITE without an
// offer carries ours; an unreliable 180 carries none (the 200 does), nor
// does one to an INVITE with an offer.
TEST(Reliable180, WhenThe180IsReliableAndWhenItOffersTable) {
    const RingCase cases[] = {
        {"caller supports it", true, "100rel", nullptr, true},
        {"caller supports it, ours switched off", false, "100rel", nullptr, false},
        {"caller requires it", true, nullptr, "100rel", true},
        {"caller requires it, ours switched off", false, nullptr, "100rel", true},
        {"caller does not mention it", true, nullptr, nullptr, false},
        {"late offer, caller supports it", true, "100rel", nullptr, true, true},
        {"late offer, caller requires it", true, nullptr, "100rel", true, true},
        {"late offer, caller does not mention it", true, nullptr, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.enable100rel = c.enable100rel;
        Rig rig(config);
        Dialog dialog;
        SipMessage invite = rig.phone->invite(dialog, c.lateOffer ? "" : farSdp());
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
        const bool offered = c.reliable && c.lateOffer;
        EXPECT_EQ(!ringing->body.empty(), offered);
        if (!offered) continue;
        EXPECT_EQ(ringing->contentType(), "application/sdp");
        const auto offer = parseSdp(ringing->body, nullptr);
        ASSERT_TRUE(offer);
        const SdpMedia* audio = firstAudioMedia(*offer);
        ASSERT_NE(audio, nullptr);
        EXPECT_NE(audio->port, 0);
        EXPECT_EQ(directionOf(ringing->body), SdpDirection::SendRecv);
    }
}

struct Reliable {
    Dialog dialog;
    int id = -1;
    uint32_t rseq = 0;
    // Taken just before the INVITE: nothing the call sends can leave earlier.
    incomingtest::Clock::time_point invitedAt;
    SipMessage ringing;
};

// A call whose caller requires 100rel, with that offer (none when empty).
Reliable ringReliably(Rig& rig, const std::string& offer = farSdp()) {
    Reliable r;
    SipMessage invite = rig.phone->invite(r.dialog, offer);
    invite.addHeader("Require", "100rel");
    r.invitedAt = incomingtest::Clock::now();
    rig.phone->send(invite);
    const auto info = rig.listener->waitIncoming();
    const auto ringing = rig.phone->response("INVITE", 180);
    if (!info || !ringing) return r;
    r.id = info->id;
    r.ringing = *ringing;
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
    const SipMessage ack = prack(rig, r, std::to_string(r.rseq) + " 1 INVITE");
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
    // The RAck for the RSeq of our 180; the INVITE's CSeq is 1.
    std::string (*rack)(uint32_t rseq);
    bool ourDialog;
};

// RFC 3262 section 7.2: RAck names the 180 by its RSeq and by the CSeq
// number and method of the INVITE it answers; a mismatch in any is no
// acknowledgement of it.
TEST(Reliable180, PracksThatMatchNothingGet481Table) {
    const PrackCase cases[] = {
        {"no RAck", [](uint32_t) { return std::string(); }, true},
        {"RAck not a number", [](uint32_t) { return std::string("abc 1 INVITE"); }, true},
        {"another RSeq", [](uint32_t rseq) { return std::to_string(rseq + 1) + " 1 INVITE"; }, true},
        {"another CSeq number", [](uint32_t rseq) { return std::to_string(rseq) + " 2 INVITE"; }, true},
        {"another method", [](uint32_t rseq) { return std::to_string(rseq) + " 1 UPDATE"; }, true},
        {"method in lower case", [](uint32_t rseq) { return std::to_string(rseq) + " 1 invite"; }, true},
        {"RSeq alone", [](uint32_t rseq) { return std::to_string(rseq); }, true},
        {"unknown dialog", [](uint32_t rseq) { return std::to_string(rseq) + " 1 INVITE"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Reliable r = ringReliably(rig);
        ASSERT_NE(r.id, -1);
        Reliable target = r;
        if (!c.ourDialog) target.dialog.toTag = "nosuchtag";
        const SipMessage m = prack(rig, target, c.rack(r.rseq));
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

// ---- a caller without offer (RFC 3262 section 5) ----

// The far phone's answer to our offer: PCMU alone.
std::string farAnswer() { return farSdp("sendrecv", 1, "0", "a=rtpmap:0 PCMU/8000\r\n"); }

struct LateAnswerCase {
    const char* name;
    // The user answers before the PRACK comes, or after.
    bool answerFirst;
};

// The PRACK answers the offer of our 180; the 200 then carries no SDP, its
// ACK none either, and the media plays as that answer says. A 200 asked for
// before the PRACK waits for it (RFC 3262 section 3).
TEST(Reliable180, ThePrackAnswersOurOfferAndThe200CarriesNoneTable) {
    const LateAnswerCase cases[] = {
        {"answered after the PRACK", false},
        {"answered before the PRACK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Reliable r = ringReliably(rig, "");
        ASSERT_NE(r.id, -1);
        ASSERT_FALSE(r.ringing.body.empty());
        if (c.answerFirst) {
            ASSERT_TRUE(rig.ua.answerCall(r.id));
            EXPECT_TRUE(rig.onLoop([&](UserAgent::Impl& core) {
                const auto* call = core.findCall(r.id);
                return call && call->answerPending && call->final2xx.statusCode == 0;
            }));
            EXPECT_TRUE(rig.phone->responses("INVITE", 200).empty());
        }
        SipMessage m = prack(rig, r, std::to_string(r.rseq) + " 1 INVITE");
        m.setBody(farAnswer(), "application/sdp");
        rig.phone->send(m);
        const auto acked = finalAnswer(*rig.phone, m);
        ASSERT_TRUE(acked);
        EXPECT_EQ(acked->statusCode, 200);
        EXPECT_TRUE(acked->body.empty());
        if (!c.answerFirst) {
            ASSERT_TRUE(rig.ua.answerCall(r.id));
        }
        const auto ok = rig.phone->response("INVITE", 200);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(ok->body.empty());
        rig.phone->send(rig.phone->newRequest("ACK", r.dialog, 1));
        ASSERT_TRUE(rig.listener->waitState(r.id, CallState::Connected));
        ASSERT_TRUE(calltest::eventually([&] {
            return rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(r.id)->ackWaitTimer == 0; });
        }));
        const auto media = rig.ua.callMedia(r.id);
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", 40020));
        rig.onLoop([&](UserAgent::Impl& core) {
            const auto* call = core.findCall(r.id);
            EXPECT_EQ(call->codec, "PCMU");
            EXPECT_FALSE(call->offerPending);
            EXPECT_EQ(call->localSdp->toString(), r.ringing.body);
            return 0;
        });
        EXPECT_EQ(rig.ua.callInfo(r.id)->state, CallState::Connected);
    }
}

struct BadAnswerCase {
    const char* name;
    std::string body;
    const char* type;
};

// Without an answer to our offer the session cannot start: the PRACK is
// taken, and the call refused.
TEST(Reliable180, APrackWithoutAUsableAnswerRefusesTheCallTable) {
    const BadAnswerCase cases[] = {
        {"no body", "", nullptr},
        {"no codec of ours", farSdp("sendrecv", 1, "97", "a=rtpmap:97 AMR/8000\r\n"), "application/sdp"},
        {"not SDP", "hello", "text/plain"},
        {"unreadable SDP", "v=0\r\nnonsense\r\n", "application/sdp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        calltest::LogCapture log;
        Reliable r = ringReliably(rig, "");
        ASSERT_NE(r.id, -1);
        ASSERT_TRUE(rig.ua.answerCall(r.id));
        SipMessage m = prack(rig, r, std::to_string(r.rseq) + " 1 INVITE");
        if (c.type) m.setBody(c.body, c.type);
        rig.phone->send(m);
        const auto acked = finalAnswer(*rig.phone, m);
        ASSERT_TRUE(acked);
        EXPECT_EQ(acked->statusCode, 200);
        ASSERT_TRUE(rig.phone->response("INVITE", 488));
        EXPECT_TRUE(rig.phone->responses("INVITE", 200).empty());
        const auto ended = rig.listener->waitState(r.id, CallState::Terminated);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, 488);
        EXPECT_TRUE(log.contains("call " + std::to_string(r.id) + ": PRACK without a usable answer, refusing the call"));
    }
}

// The caller's own offer in an UPDATE crosses ours, still unanswered.
TEST(Reliable180, AnUpdateOfferBeforeThePrackGets491) {
    Rig rig;
    Reliable r = ringReliably(rig, "");
    ASSERT_NE(r.id, -1);
    SipMessage update = rig.phone->newRequest("UPDATE", r.dialog, ++r.dialog.cseq);
    update.addHeader("Contact", "<sip:bob@" + rig.phone->hostPort() + ">");
    update.setBody(farSdp(), "application/sdp");
    rig.phone->send(update);
    const auto refused = finalAnswer(*rig.phone, update);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode, 491);
}

// The offer lists our ICE candidates, so the 180 waits for them.
TEST(Reliable180, WithIceTheOfferOfThe180ListsOurCandidates) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.iceEnabled = true;
    Rig rig(config);
    Reliable r = ringReliably(rig, "");
    ASSERT_NE(r.id, -1);
    const auto offer = parseSdp(r.ringing.body, nullptr);
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->media[0].attributes("candidate").empty());
    EXPECT_TRUE(offer->media[0].attribute("ice-ufrag").has_value());
}

}  // namespace reliable_test
}  // namespace
}  // namespace qvsip
