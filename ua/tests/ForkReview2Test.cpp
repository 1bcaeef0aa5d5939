// Second look at the early dialogs' own requests: what the peer's remote
// CSeq in a dialog must not change (the merged-request check of an incoming
// INVITE), and when an offer in a fork's UPDATE really crosses ours.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "IncomingTestSupport.h"
#include "OutgoingTestSupport.h"
#include "foundation/Random.h"
#include "foundation/SipParam.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace fork_review2_test {

using namespace std::chrono_literals;

// ---- an incoming INVITE's merged copy after a request in its early dialog ----

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");

// A copy of the ringing call's INVITE that came another way is a merged
// request and gets 482 (RFC 3261 section 8.2.2.2), whatever the caller sent
// meanwhile in the early dialog: an UPDATE (RFC 3311) raises the dialog's
// remote CSeq (section 12.2.2), not the INVITE's.
struct MergedCase {
    const char* name;
    bool updateFirst;
};

const MergedCase kMergedCases[] = {
    {"nothing in the early dialog", false},
    {"an UPDATE in the early dialog first", true},
};

TEST(ForkReview2, AMergedCopyOfARingingInviteIsRefused482) {
    for (const MergedCase& c : kMergedCases) {
        SCOPED_TRACE(c.name);
        incomingtest::Rig rig;
        ASSERT_TRUE(rig.started);
        incomingtest::Ringing ringing = incomingtest::ring(rig, kOffer);
        ASSERT_NE(ringing.id, -1);
        ASSERT_FALSE(ringing.dialog.toTag.empty());
        if (c.updateFirst) {
            SipMessage update = rig.phone->newRequest("UPDATE", ringing.dialog, ringing.dialog.cseq + 1);
            update.addHeader("Contact", "<sip:bob@" + rig.phone->hostPort() + ">");
            rig.phone->send(update);
            ASSERT_TRUE(rig.phone->response("UPDATE", 200, 3s));
        }

        incomingtest::FarPhone::Dialog other = ringing.dialog;
        other.toTag.clear();
        rig.phone->send(rig.phone->invite(other, kOffer));  // a new branch: another path
        EXPECT_TRUE(rig.phone->response("INVITE", 482, 3s)) << "the merged copy was not refused";
        EXPECT_EQ(rig.listener->incoming().size(), 1u) << "the merged copy rang as a second call";
    }
}

// ---- an offer of a fork that has answered ours ----

// A fork rejected the audio of our INVITE's offer in its early answer (port
// 0, RFC 3264 section 6): our offer is answered in its dialog, so its later
// offer by UPDATE crosses nothing and must not get 491 (RFC 3311 section
// 5.2 refuses only while our own offer waits for its answer).
TEST(ForkReview2, AnUpdateOfferAfterTheForksEarlyAnswerIsNotRefused491) {
    outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
        if (request.method == "PRACK") end.respond(request, 200, outtest::toTagOf(request));
    });
    outtest::Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");

    const std::string rejected =
        "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\n";
    far.respond(invite, 183, "forkA", {}, rejected);
    ASSERT_TRUE(test::waitUntil(
        [&] { return caller.onCall(id, [](auto* call) { return call && call->dialogOf("forkA") != nullptr; }); },
        3000ms));

    // The fork's UPDATE in its early dialog, to our INVITE's Contact.
    const SipUri ua = invite.contacts().front().uri;
    SipMessage update = SipMessage::makeRequest("UPDATE", ua);
    update.addHeader("Via", "SIP/2.0/UDP " + far.hostPort() + ";branch=z9hG4bK" + randomToken(16) + ";rport");
    update.addHeader("Max-Forwards", "70");
    NameAddr from = *invite.to();
    setParam(from.params, "tag", "forkA");
    update.addHeader("From", from.toString());
    update.addHeader("To", outtest::headerOf(invite, "From"));
    update.addHeader("Call-ID", invite.callId());
    update.addHeader("CSeq", "1 UPDATE");
    update.addHeader("Contact", "<sip:bob@" + far.hostPort() + ">");
    update.setBody(outtest::answerSdp(2, 40600), "application/sdp");
    far.sendTo(update, *SocketAddress::parse(ua.host, ua.port));

    const SipMessage response = far.waitForResponseTo(update, 3000ms);
    EXPECT_EQ(response.statusCode, 200) << "our offer was answered in fork A's dialog, yet its offer got "
                                        << response.statusCode;
}

}  // namespace fork_review2_test
}  // namespace
}  // namespace qvsip
