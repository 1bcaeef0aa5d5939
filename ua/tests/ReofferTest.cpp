// The peer's re-INVITEs and UPDATEs on an answered call: remote hold, offers
// in our 200, refusals that leave the call as it was, a codec switch of the
// running media, and the session refresh by UPDATE.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ReofferTestSupport.h"
#include "media/MediaSession.h"
#include "media/tests/IceTestSupport.h"

namespace qvsip {
namespace {
namespace reoffer_test {

using namespace std::chrono_literals;
using namespace reoffertest;

// What a refused request must leave untouched (the remote CSeq goes up with
// every request in order, RFC 3261 section 12.2.2).
struct CallSnapshot {
    std::string remoteTarget;
    int32_t sessionExpires;
    bool sessionRefresher;
    bool peerSupportsTimer;
    std::string localSdp;
    std::string remoteSdp;
    std::string codec;
    int32_t payloadType;
    bool localHold;
    bool remoteHold;
    bool offerPending;
    bool operator==(const CallSnapshot&) const = default;
};

CallSnapshot snapshot(Rig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto& c = *core.findCall(id);
        return CallSnapshot{c.remoteTarget.uri.toString(), c.sessionExpires, c.sessionRefresher,
                            c.peerSupportsTimer, c.localSdp ? c.localSdp->toString() : "",
                            c.remoteSdp ? c.remoteSdp->toString() : "", c.codec, c.payloadType, c.localHold,
                            c.remoteHold, c.offerPending};
    });
}

// The far phone's re-INVITE with that offer, sent, and our final answer to
// it (none when it did not come).
std::pair<SipMessage, std::optional<SipMessage>> reinviteAnswered(Rig& rig, Connected& call, const std::string& sdp) {
    const SipMessage reinvite = inDialog(rig, call, "INVITE", sdp);
    rig.phone->send(reinvite);
    return {reinvite, finalAnswer(*rig.phone, reinvite)};
}

TEST(PeerReinvite, SendonlyHoldsUsAndTheAnswerSaysRecvonly) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const auto [hold, ok] = reinviteAnswered(rig, call, farSdp("sendonly", 2));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->statusCode, 200);
    EXPECT_EQ(directionOf(ok->body), SdpDirection::RecvOnly);
    EXPECT_EQ(incomingtest::joined(*ok, "Supported"), "100rel, replaces, timer");
    EXPECT_TRUE(ok->header("Contact"));
    EXPECT_FALSE(ok->header("User-Agent"));
    rig.phone->send(rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq));
    EXPECT_TRUE(rig.ua.callInfo(call.id)->remoteHold);
    ASSERT_FALSE(rig.updates->updates().empty());
    EXPECT_TRUE(rig.updates->updates().back().remoteHold);
    EXPECT_EQ(rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->media->direction(); }), 2);

    // While we hold too, our answer to the next one says inactive.
    ASSERT_TRUE(rig.ua.holdCall(call.id));
    const SipMessage ours = requestsOf(*rig.phone, "INVITE", 1).at(0);
    EXPECT_EQ(directionOf(ours.body), SdpDirection::Inactive);
    rig.phone->send(reply(ours, 200, farSdp("inactive", 3)));
    ASSERT_TRUE(calltest::eventually([&] { return !snapshot(rig, call.id).offerPending; }));
    const SipMessage again = inDialog(rig, call, "INVITE", farSdp("sendonly", 4));
    rig.phone->send(again);
    const auto second = finalAnswer(*rig.phone, again);
    ASSERT_TRUE(second);
    EXPECT_EQ(directionOf(second->body), SdpDirection::Inactive);
}

TEST(PeerReinvite, WithoutOfferOur200OffersAndTheAckAnswers) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const SipMessage empty = inDialog(rig, call, "INVITE");
    rig.phone->send(empty);
    const auto ok = finalAnswer(*rig.phone, empty);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
    EXPECT_EQ(ok->contentType(), "application/sdp");
    EXPECT_EQ(directionOf(ok->body), SdpDirection::SendRecv);
    // The offer in our 200 waits for its answer: no hold meanwhile.
    EXPECT_FALSE(rig.ua.holdCall(call.id));
    SipMessage ack = rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq);
    ack.setBody(farSdp("sendrecv", 2), "application/sdp");
    rig.phone->send(ack);
    ASSERT_TRUE(calltest::eventually([&] { return !snapshot(rig, call.id).offerPending; }));
    EXPECT_TRUE(rig.ua.holdCall(call.id));
}

// The peer's new offer meets the offer/answer state of the dialog (RFC 3311
// section 5.2, RFC 3261 section 14.2): 500 with a Retry-After of 0 to 10 s
// while ours is owed, 491 while an offer of ours is out. A refusal leaves
// the call as it was.
struct OfferStateCase {
    const char* name;
    enum Stage { Ringing, OursOut, OursInOur2xx, Settled } stage;
    const char* method;
    bool withOffer;
    int status;
};

const OfferStateCase kOfferStateCases[] = {
    {"UPDATE offer while the INVITE's offer waits for our answer", OfferStateCase::Ringing, "UPDATE", true, 500},
    {"re-INVITE while the INVITE waits for our answer", OfferStateCase::Ringing, "INVITE", true, 500},
    {"UPDATE without offer while ringing", OfferStateCase::Ringing, "UPDATE", false, 200},
    {"UPDATE offer while our re-INVITE's offer is out", OfferStateCase::OursOut, "UPDATE", true, 491},
    {"re-INVITE while our re-INVITE's offer is out", OfferStateCase::OursOut, "INVITE", true, 491},
    {"UPDATE offer while our 200's offer waits for the ACK", OfferStateCase::OursInOur2xx, "UPDATE", true, 491},
    {"UPDATE offer on a settled call", OfferStateCase::Settled, "UPDATE", true, 200},
};

TEST(PeerOffer, ANewOfferMeetsTheDialogsOfferAnswerStateTable) {
    for (const auto& c : kOfferStateCases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call;
        if (c.stage == OfferStateCase::Ringing) {
            const incomingtest::Ringing ringing = incomingtest::ring(rig, farSdp());
            call = Connected{ringing.dialog, ringing.id};
            ASSERT_FALSE(call.dialog.toTag.empty());
        } else {
            call = connect(rig);
        }
        ASSERT_NE(call.id, -1);
        if (c.stage == OfferStateCase::OursOut) {
            ASSERT_TRUE(rig.ua.holdCall(call.id));
            ASSERT_EQ(requestsOf(*rig.phone, "INVITE", 1).size(), 1u);
        }
        if (c.stage == OfferStateCase::OursInOur2xx) {
            const SipMessage empty = inDialog(rig, call, "INVITE");
            rig.phone->send(empty);
            const auto ok = finalAnswer(*rig.phone, empty);
            ASSERT_TRUE(ok);
            ASSERT_EQ(ok->statusCode, 200);
        }
        const CallState stateBefore = rig.ua.callInfo(call.id)->state;
        const CallSnapshot before = snapshot(rig, call.id);
        const SipMessage request = inDialog(rig, call, c.method, c.withOffer ? farSdp("sendonly", 5) : "");
        rig.phone->send(request);
        const auto answer = finalAnswer(*rig.phone, request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);
        EXPECT_EQ(incomingtest::toTag(*answer), call.dialog.toTag);
        const std::optional<std::string> retryAfter = answer->header("Retry-After");
        EXPECT_EQ(retryAfter.has_value(), c.status == 500);
        if (retryAfter) {
            const std::optional<uint32_t> seconds = toUInt32(*retryAfter);
            ASSERT_TRUE(seconds);
            EXPECT_LE(*seconds, 10u);
        }
        if (c.status >= 300) EXPECT_TRUE(snapshot(rig, call.id) == before);
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, stateBefore);
    }
}

struct RefusalCase {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ourOfferPending;
    int status;
};

// A refused re-INVITE changes nothing of the call, not even what the checks
// before the refusal looked at (RFC 3261 section 14.2).
TEST(PeerReinvite, RefusedReinviteLeavesTheCallAsItWasTable) {
    const std::string opusOnly =
        farSdp("sendrecv", 2, "99", "a=rtpmap:99 opus/48000/2\r\n");
    std::string manyFormats = "0";
    for (int i = 0; i < 200; ++i) manyFormats += " 8";
    const RefusalCase cases[] = {
        {"SDP that does not parse", "garbage", {{"Session-Expires", "3600"}, {"Supported", "timer"}}, false, 400},
        {"more formats than we take", farSdp("sendrecv", 2, manyFormats), {}, false, 488},
        {"no common codec", opusOnly, {{"Session-Expires", "3600;refresher=uac"}, {"Supported", "timer"}}, false, 488},
        {"interval below our minimum", farSdp("sendonly", 2), {{"Session-Expires", "30"}, {"Supported", "timer"}},
         false, 422},
        {"our own offer pending", farSdp("sendonly", 2), {}, true, 491},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        if (c.ourOfferPending) {
            ASSERT_TRUE(rig.ua.holdCall(call.id));
            ASSERT_EQ(requestsOf(*rig.phone, "INVITE", 1).size(), 1u);
        }
        const CallSnapshot before = snapshot(rig, call.id);
        SipMessage request = inDialog(rig, call, "INVITE");
        request.setHeader("Contact", "<sip:elsewhere@127.0.0.1:5999>");
        for (const auto& [name, value] : c.headers) request.addHeader(name, value);
        request.setBody(c.body, "application/sdp");
        rig.phone->send(request);
        const auto answer = finalAnswer(*rig.phone, request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);
        EXPECT_EQ(incomingtest::toTag(*answer), call.dialog.toTag);
        if (c.status == 422) {
            EXPECT_EQ(answer->header("Min-SE"), "90");
        }
        EXPECT_TRUE(snapshot(rig, call.id) == before);
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
    }
}

TEST(PeerReinvite, ACodecSwitchReachesTheRunningMedia) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    auto media = rig.ua.callMedia(call.id);
    ASSERT_TRUE(media);
    ASSERT_EQ(media->codecName(), "PCMU");

    const SipMessage pcma = inDialog(rig, call, "INVITE",
                                     farSdp("sendrecv", 2, "8 100",
                                            "a=rtpmap:8 PCMA/8000\r\na=rtpmap:100 telephone-event/8000\r\n"));
    rig.phone->send(pcma);
    const auto ok = finalAnswer(*rig.phone, pcma);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->statusCode, 200);
    const auto answer = parseSdp(ok->body, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->media.at(0).formats.front(), "8");
    // The same media session, switched: codec and both payload types.
    EXPECT_EQ(rig.ua.callMedia(call.id), media);
    EXPECT_EQ(media->codecName(), "PCMA");
    EXPECT_EQ(media->payloadType(), 8);
    EXPECT_EQ(media->telephoneEventPayloadType(), 100);
    EXPECT_TRUE(media->isStarted());

    // A copy of the re-INVITE that crossed our 200 gets that 200 again.
    rig.phone->send(pcma);
    ASSERT_TRUE(rig.phone->waitFor([&] { return answersTo(*rig.phone, pcma).size() >= 3; }));
    for (const auto& m : answersTo(*rig.phone, pcma)) {
        if (m.statusCode == 200) {
            EXPECT_EQ(m.body, ok->body);
        }
    }
}

// A late copy of a re-INVITE we answered gets that 200 again, also after
// another request of the dialog raised its remote CSeq: it is the same
// request, not an out-of-order one (RFC 3261 sections 12.2.2 and 17.2.3).
TEST(PeerReinvite, ALateCopyGetsItsTwoHundredAfterAnotherRequestTable) {
    struct Case {
        const char* name;
        const char* between;  // the method sent after the re-INVITE's ACK, or none
    };
    const Case cases[] = {{"nothing between", nullptr}, {"an UPDATE between", "UPDATE"}, {"a NOTIFY between", "NOTIFY"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        const auto first = reinviteAnswered(rig, call, farSdp("sendrecv", 2));
        const SipMessage& reinvite = first.first;
        const std::optional<SipMessage>& ok = first.second;
        ASSERT_TRUE(ok);
        ASSERT_EQ(ok->statusCode, 200);
        rig.phone->send(rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq));
        // Our 200 goes out again only for the copy once the ACK is in.
        ASSERT_TRUE(calltest::eventually([&] {
            return rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->ackWaitTimer == 0; });
        }));
        if (c.between) {
            SipMessage other = inDialog(rig, call, c.between);
            if (std::string(c.between) == "NOTIFY") {
                other.addHeader("Event", "refer");
                other.addHeader("Subscription-State", "active;expires=60");
            }
            rig.phone->send(other);
            ASSERT_TRUE(finalAnswer(*rig.phone, other));
        }

        auto finals = [&] {
            std::vector<SipMessage> out;
            for (const SipMessage& m : answersTo(*rig.phone, reinvite)) {
                if (m.statusCode >= 200) out.push_back(m);
            }
            return out;
        };
        const size_t answered = finals().size();
        rig.phone->send(reinvite);
        ASSERT_TRUE(rig.phone->waitFor([&] { return finals().size() > answered; }));
        const SipMessage again = finals().back();
        EXPECT_EQ(again.statusCode, 200);
        EXPECT_EQ(again.body, ok->body);
    }
}

TEST(PeerUpdate, WithoutBodyRefreshesTheSessionAndLeavesTheMedia) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const auto timerBefore =
        rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->sessionTimer; });
    auto media = rig.ua.callMedia(call.id);
    const CallSnapshot before = snapshot(rig, call.id);

    SipMessage update = inDialog(rig, call, "UPDATE");
    update.addHeader("Session-Expires", "1800;refresher=uas");
    update.addHeader("Supported", "timer");
    rig.phone->send(update);
    const auto ok = finalAnswer(*rig.phone, update);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
    EXPECT_TRUE(ok->body.empty());
    EXPECT_EQ(ok->header("Session-Expires"), "1800;refresher=uas");
    rig.onLoop([&](UserAgent::Impl& core) {
        const auto& c = *core.findCall(call.id);
        EXPECT_NE(c.sessionTimer, 0u);
        EXPECT_NE(c.sessionTimer, timerBefore);
        EXPECT_EQ(c.sessionRefreshCount, 1);
        return 0;
    });
    EXPECT_EQ(rig.ua.callMedia(call.id), media);
    EXPECT_EQ(snapshot(rig, call.id).localSdp, before.localSdp);
}

TEST(PeerUpdate, AnOfferWhileOursIsPendingGets491AndOneWithoutBodyPasses) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.holdCall(call.id));
    ASSERT_EQ(requestsOf(*rig.phone, "INVITE", 1).size(), 1u);
    const SipMessage offer = inDialog(rig, call, "UPDATE", farSdp("sendonly", 2));
    rig.phone->send(offer);
    const auto refused = finalAnswer(*rig.phone, offer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode, 491);
    const SipMessage refresh = inDialog(rig, call, "UPDATE");
    rig.phone->send(refresh);
    const auto ok = finalAnswer(*rig.phone, refresh);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
}

TEST(PeerUpdate, WithSendonlyHoldsUs) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    const SipMessage hold = inDialog(rig, call, "UPDATE", farSdp("sendonly", 2));
    rig.phone->send(hold);
    const auto ok = finalAnswer(*rig.phone, hold);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusCode, 200);
    EXPECT_EQ(directionOf(ok->body), SdpDirection::RecvOnly);
    EXPECT_TRUE(rig.ua.callInfo(call.id)->remoteHold);
    ASSERT_FALSE(rig.updates->updates().empty());
}

// The far phone's SDP with the direction and the address at media level, or
// both at session level as older phones and gateways write hold.
std::string heldSdp(const std::string& direction, const std::string& address, bool sessionLevel, int version) {
    const std::string a = "a=" + direction + "\r\n";
    const std::string c = "c=IN IP4 " + address + "\r\n";
    return "v=0\r\no=far 7 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\n" + (sessionLevel ? c : "") +
           "t=0 0\r\n" + (sessionLevel ? a : "") + "m=audio 40020 RTP/AVP 0 8 101\r\n" + (sessionLevel ? "" : c) +
           "a=rtpmap:101 telephone-event/8000\r\n" + (sessionLevel ? "" : a);
}

// What the phone shows of the call, which way its media runs and whether a
// second of audio from the microphone leaves as RTP.
struct Shown {
    bool localHold;
    bool remoteHold;
    int direction;
    bool sends;
    bool operator==(const Shown&) const = default;
};

Shown shown(Rig& rig, int id) {
    const CallInfo info = rig.ua.callInfo(id).value_or(CallInfo{});
    const auto media = rig.ua.callMedia(id);
    if (!media) return {info.localHold, info.remoteHold, -1, false};
    const std::vector<int16_t> block(160, 1000);
    const uint64_t before = media->rtpSession().stats().packetsSent;
    for (int i = 0; i < 50; ++i) media->writeAudio(block.data(), block.size());
    return {info.localHold, info.remoteHold, media->direction(), media->rtpSession().stats().packetsSent > before};
}

// The far phone's offer in a re-INVITE (acknowledged) or an UPDATE, and our
// answer's direction.
std::optional<SdpDirection> offerAnswered(Rig& rig, Connected& call, const std::string& method, const std::string& sdp) {
    const SipMessage request = inDialog(rig, call, method, sdp);
    rig.phone->send(request);
    const auto ok = finalAnswer(*rig.phone, request);
    if (!ok || ok->statusCode != 200) return std::nullopt;
    if (method == "INVITE") rig.phone->send(rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq));
    return directionOf(ok->body);
}

// Hold as far ends write it, with and without our own hold standing: what we
// answer (RFC 3264 section 6.1), what we send, what the phone shows; then the
// far end's resume, written the same way.
TEST(PeerReinvite, HoldAsFarEndsWriteItTable) {
    struct Row {
        const char* direction;
        const char* address;
        bool sessionLevel;
        const char* method;
        SdpDirection answer;    // without our hold; while we hold it is the next column
        SdpDirection answerWhileWeHold;
        bool remoteHold;
    };
    const Row rows[] = {
        {"sendonly", "127.0.0.1", false, "INVITE", SdpDirection::RecvOnly, SdpDirection::Inactive, true},
        {"sendonly", "127.0.0.1", true, "INVITE", SdpDirection::RecvOnly, SdpDirection::Inactive, true},
        {"sendonly", "127.0.0.1", true, "UPDATE", SdpDirection::RecvOnly, SdpDirection::Inactive, true},
        {"inactive", "127.0.0.1", false, "INVITE", SdpDirection::Inactive, SdpDirection::Inactive, true},
        {"inactive", "127.0.0.1", true, "INVITE", SdpDirection::Inactive, SdpDirection::Inactive, true},
        {"recvonly", "127.0.0.1", false, "INVITE", SdpDirection::SendOnly, SdpDirection::SendOnly, false},
        {"recvonly", "127.0.0.1", true, "INVITE", SdpDirection::SendOnly, SdpDirection::SendOnly, false},
        {"sendrecv", "0.0.0.0", false, "INVITE", SdpDirection::SendRecv, SdpDirection::SendOnly, true},
        {"sendrecv", "0.0.0.0", true, "INVITE", SdpDirection::SendRecv, SdpDirection::SendOnly, true},
    };
    for (const Row& row : rows) {
        for (const bool ourHold : {false, true}) {
            SCOPED_TRACE(std::string(row.method) + " " + row.direction + " " + row.address +
                         (row.sessionLevel ? " at session level" : " at media level") +
                         (ourHold ? ", we hold" : ""));
            HoldRig rig;
            Connected call = connect(rig);
            ASSERT_NE(call.id, -1);
            if (ourHold) {
                ASSERT_TRUE(rig.ua.holdCall(call.id));
                const SipMessage ours = requestsOf(*rig.phone, "INVITE", 1).at(0);
                rig.phone->send(reply(ours, 200, farSdp("recvonly", 2)));
                ASSERT_TRUE(calltest::eventually([&] { return shown(rig, call.id) == Shown{true, false, 1, true}; }));
            }

            EXPECT_EQ(offerAnswered(rig, call, row.method, heldSdp(row.direction, row.address, row.sessionLevel, 3)),
                      ourHold ? row.answerWhileWeHold : row.answer);
            // We play unless we hold, and send only while the far end does
            // not hold us.
            const Shown held{ourHold, row.remoteHold, static_cast<int>(holdDirection(ourHold, row.remoteHold)),
                             !row.remoteHold};
            EXPECT_TRUE(calltest::eventually([&] { return shown(rig, call.id) == held; }))
                << "remote hold " << shown(rig, call.id).remoteHold << ", direction " << shown(rig, call.id).direction;

            EXPECT_EQ(offerAnswered(rig, call, row.method, heldSdp("sendrecv", "127.0.0.1", row.sessionLevel, 4)),
                      ourHold ? SdpDirection::SendOnly : SdpDirection::SendRecv);
            EXPECT_TRUE(calltest::eventually(
                [&] { return shown(rig, call.id) == Shown{ourHold, false, ourHold ? 1 : 0, true}; }));
        }
    }
}

// An answer that holds us (inactive to our sendrecv offer) reaches the phone
// whichever exchange carries it: the ACK of a re-INVITE without offer, or
// the 200 of our own session refresh.
TEST(PeerReinvite, AHoldInAnAnswerIsReportedTable) {
    for (const bool inAck : {true, false}) {
        SCOPED_TRACE(inAck ? "answer in the ACK" : "answer in the 200 of our refresh");
        HoldRig rig;
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        const size_t updatesBefore = rig.updates->updates().size();
        if (inAck) {
            const SipMessage empty = inDialog(rig, call, "INVITE");
            rig.phone->send(empty);
            const auto ok = finalAnswer(*rig.phone, empty);
            ASSERT_TRUE(ok);
            ASSERT_EQ(directionOf(ok->body), SdpDirection::SendRecv);
            SipMessage ack = rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq);
            ack.setBody(farSdp("inactive", 2), "application/sdp");
            rig.phone->send(ack);
        } else {
            rig.onLoop([&](UserAgent::Impl& core) {
                core.sendReoffer(*core.findCall(call.id), false, false);
                return 0;
            });
            const SipMessage refresh = requestsOf(*rig.phone, "INVITE", 1).at(0);
            ASSERT_EQ(directionOf(refresh.body), SdpDirection::SendRecv);
            rig.phone->send(reply(refresh, 200, farSdp("inactive", 2)));
        }
        ASSERT_TRUE(calltest::eventually([&] { return !snapshot(rig, call.id).offerPending; }));
        EXPECT_TRUE(rig.ua.callInfo(call.id)->remoteHold);
        EXPECT_TRUE(calltest::eventually([&] {
            const auto updates = rig.updates->updates();
            return updates.size() > updatesBefore && updates.back().remoteHold;
        })) << "the phone was not told";
    }
}

// The far end holds us, then asks for an offer with a re-INVITE without
// one, as a PBX does when it connects the held phone to another party: our
// offer says what we want (RFC 6337 section 5.1), so its answer can resume
// the call; an answer that still holds keeps us silent and the hold shown.
TEST(PeerReinvite, AnOfferAskedForWhileHeldSaysWhatWeWantTable) {
    struct Row {
        bool ourHold;
        const char* answer;
        SdpDirection offered;
        bool remoteHold;
        int media;
    };
    const Row rows[] = {
        {false, "sendrecv", SdpDirection::SendRecv, false, 0},
        {false, "sendonly", SdpDirection::SendRecv, true, 2},
        {true, "recvonly", SdpDirection::SendOnly, false, 1},
        {true, "inactive", SdpDirection::SendOnly, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ourHold ? "we hold, " : "") + "answered " + row.answer);
        HoldRig rig;
        Connected call = connect(rig);
        ASSERT_NE(call.id, -1);
        int version = 2;
        if (row.ourHold) {
            ASSERT_TRUE(rig.ua.holdCall(call.id));
            const SipMessage ours = requestsOf(*rig.phone, "INVITE", 1).at(0);
            rig.phone->send(reply(ours, 200, farSdp("recvonly", version++)));
            ASSERT_TRUE(calltest::eventually([&] { return !snapshot(rig, call.id).offerPending; }));
        }
        const auto [hold, held] = reinviteAnswered(rig, call, farSdp(row.ourHold ? "inactive" : "sendonly", version++));
        ASSERT_TRUE(held);
        rig.phone->send(rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq));
        ASSERT_TRUE(calltest::eventually([&] { return rig.ua.callInfo(call.id)->remoteHold; }));

        const SipMessage empty = inDialog(rig, call, "INVITE");
        rig.phone->send(empty);
        const auto ok = finalAnswer(*rig.phone, empty);
        ASSERT_TRUE(ok);
        EXPECT_EQ(directionOf(ok->body), row.offered);
        SipMessage ack = rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq);
        ack.setBody(farSdp(row.answer, version++), "application/sdp");
        rig.phone->send(ack);
        ASSERT_TRUE(calltest::eventually([&] { return !snapshot(rig, call.id).offerPending; }));
        EXPECT_EQ(rig.ua.callInfo(call.id)->remoteHold, row.remoteHold);
        EXPECT_TRUE(calltest::eventually([&] {
            return rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->media->direction(); }) ==
                   row.media;
        }));
    }
}

TEST(PeerReinvite, UnknownDialogGets481) {
    HoldRig rig;
    Connected call = connect(rig);
    ASSERT_NE(call.id, -1);
    Connected stranger = call;
    stranger.dialog.toTag = "nosuchtag";
    for (const char* method : {"INVITE", "UPDATE"}) {
        SCOPED_TRACE(method);
        const SipMessage request = inDialog(rig, stranger, method, farSdp("sendonly", 2));
        rig.phone->send(request);
        const auto answer = finalAnswer(*rig.phone, request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 481);
    }
    EXPECT_FALSE(rig.ua.callInfo(call.id)->remoteHold);
}


// The far phone's SDP with ICE: two RTP candidates and one of RTCP.
std::string farIceSdp(int version) {
    return "v=0\r\no=far 7 " + std::to_string(version) +
           " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40020 RTP/AVP 0 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
           "a=ice-ufrag:farU\r\na=ice-pwd:farPasswordfarPassword12\r\n"
           "a=candidate:1 1 UDP 2130706431 127.0.0.1 40020 typ host\r\n"
           "a=candidate:2 1 UDP 2130706175 127.0.0.2 40030 typ host\r\n"
           "a=candidate:1 2 UDP 2130706430 127.0.0.1 40021 typ host\r\na=sendrecv\r\n";
}

// Only our ends of the selected pairs, as the far phone saw them (127.0.0.9,
// as behind a NAT), at c= and m=, and no a=remote-candidates from the
// controlled side.
void expectSelectedOnly(const std::string& body) {
    const auto sdp = parseSdp(body, nullptr);
    ASSERT_TRUE(sdp);
    const SdpMedia& media = sdp->media.at(0);
    std::vector<std::string> candidates;
    for (const auto& value : media.attributes("candidate")) {
        const auto candidate = parseIceCandidate(value);
        ASSERT_TRUE(candidate) << value;
        candidates.push_back(std::to_string(candidate->componentId) + " " + candidate->address.toString());
    }
    EXPECT_EQ(candidates, (std::vector<std::string>{"1 127.0.0.9:41000", "2 127.0.0.9:41001"})) << body;
    EXPECT_EQ(sdp->connectionAddr, "127.0.0.9");
    EXPECT_EQ(media.port, 41000);
    EXPECT_EQ(media.attribute("rtcp"), "41001 IN IP4 127.0.0.9");
    EXPECT_FALSE(media.attribute("remote-candidates"));
}

TEST(PeerReinvite, AfterIceHasConcludedOnlyTheSelectedCandidatesAreNamed) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.iceEnabled = true;
    HoldRig rig(config);
    Connected call = connect(rig, farIceSdp(1));
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.onLoop([&](UserAgent::Impl& core) {
        IceAgent& agent = *core.findCall(call.id)->iceAgent;
        return IceAgentTestPeer::nominate(agent, 1, *SocketAddress::parse("127.0.0.1", 40020),
                                          SocketAddress::parse("127.0.0.9", 41000)) &&
               IceAgentTestPeer::nominate(agent, 2, *SocketAddress::parse("127.0.0.1", 40021),
                                          SocketAddress::parse("127.0.0.9", 41001));
    }));

    // The far phone's re-offer, as a full agent sends it once its checks are done.
    const SipMessage reinvite = inDialog(rig, call, "INVITE", farIceSdp(2));
    rig.phone->send(reinvite);
    const auto ok = finalAnswer(*rig.phone, reinvite);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->statusCode, 200);
    ASSERT_NO_FATAL_FAILURE(expectSelectedOnly(ok->body));
    rig.phone->send(rig.phone->newRequest("ACK", call.dialog, call.dialog.cseq));

    // And our own re-offer.
    ASSERT_TRUE(calltest::eventually([&] { return rig.ua.holdCall(call.id); }));
    const SipMessage hold = requestsOf(*rig.phone, "INVITE", 1).at(0);
    EXPECT_NO_FATAL_FAILURE(expectSelectedOnly(hold.body));
    rig.phone->send(reply(hold, 200, farIceSdp(3)));
}

}  // namespace reoffer_test
}  // namespace
}  // namespace qvsip
