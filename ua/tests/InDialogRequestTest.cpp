// The peer's requests in a dialog: each dialog (the Call-ID with both tags)
// orders them by its own remote CSeq, which every request of the dialog
// raises, refused or not, and nothing outside it (the merged-request check of
// an incoming INVITE).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "IncomingTestSupport.h"
#include "OutgoingTestSupport.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace in_dialog_request_test {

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

TEST(InDialogRequest, AMergedCopyOfARingingInviteIsRefused482) {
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

// ---- the remote CSeq of a refused request ----

// The dialog's remote CSeq takes every request's CSeq in order, whatever its
// answer (RFC 3261 section 12.2.2): a re-INVITE we refuse raises it all the
// same, and an UPDATE below it is out of order and gets 500.
TEST(InDialogRequest, AnUpdateBelowARefusedReinviteIsRefused500) {
    outtest::FarEnd far;
    outtest::Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");
    far.respond(invite, 200, "forkA", {}, outtest::answerSdp(1, 40000));
    ASSERT_TRUE(caller.waitState(id, CallState::Connected, 3000ms));

    const std::string noCommonCodec =
        "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 99\r\na=rtpmap:99 X-NONE/8000\r\n";
    const SipMessage reinvite = outtest::dialogRequest(far, invite, "forkA", "INVITE", 10, noCommonCodec);
    const SipMessage refused = far.waitForResponseTo(reinvite, 3000ms);
    ASSERT_GE(refused.statusCode, 400) << "the re-INVITE without a common codec was not refused";

    const SipMessage older = outtest::dialogRequest(far, invite, "forkA", "UPDATE", 9);
    EXPECT_EQ(far.waitForResponseTo(older, 3000ms).statusCode, 500)
        << "an UPDATE below the refused re-INVITE's CSeq " << refused.statusCode << " was taken as in order";
}

// ---- the remote CSeq of each early dialog ----

// Each fork's early dialog orders its own requests (RFC 3261 section
// 12.2.2): a fork's UPDATE in order in its dialog is taken even when its
// CSeq is below that of the fork whose early answer the media plays.
TEST(InDialogRequest, AForksUpdateIsOrderedByItsOwnDialogsCSeq) {
    outtest::FarEnd far([](outtest::FarEnd& end, const SipMessage& request) {
        if (request.method == "PRACK") end.respond(request, 200, outtest::toTagOf(request));
    });
    outtest::Caller caller(far.hostPort());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    const SipMessage invite = far.waitFor("INVITE");
    ASSERT_EQ(invite.method, "INVITE");
    far.respond(invite, 183, "forkA", {}, outtest::answerSdp(1, 40000));
    far.respond(invite, 180, "forkB");
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return caller.onCall(id, [](auto* call) {
                return call && call->remoteTag == "forkA" && call->dialogOf("forkB") != nullptr;
            });
        },
        3000ms));

    const SipMessage high = outtest::dialogRequest(far, invite, "forkA", "UPDATE", 50);
    ASSERT_EQ(far.waitForResponseTo(high, 3000ms).statusCode, 200);
    const SipMessage low = outtest::dialogRequest(far, invite, "forkB", "UPDATE", 10);
    EXPECT_EQ(far.waitForResponseTo(low, 3000ms).statusCode, 200)
        << "fork B's first UPDATE was ordered against fork A's CSeq";
    // Its own order still holds: below its last, out of order.
    const SipMessage older = outtest::dialogRequest(far, invite, "forkB", "UPDATE", 9);
    EXPECT_EQ(far.waitForResponseTo(older, 3000ms).statusCode, 500);
    const SipMessage next = outtest::dialogRequest(far, invite, "forkA", "UPDATE", 51);
    EXPECT_EQ(far.waitForResponseTo(next, 3000ms).statusCode, 200);
}

// ---- a request of another dialog of an incoming call ----

// The dialog is the Call-ID with both tags (RFC 3261 section 12.2.2): an
// UPDATE or PRACK with our tag but another From tag than the caller's is of
// no dialog of ours and gets 481; the caller's own gets 200.
TEST(InDialogRequest, AnIncomingCallsUpdateOrPrackOfAnotherFromTagIsRefused481) {
    for (const char* method : {"UPDATE", "PRACK"}) {
        SCOPED_TRACE(method);
        incomingtest::Rig rig;
        ASSERT_TRUE(rig.started);
        incomingtest::FarPhone::Dialog dialog;
        SipMessage invite = rig.phone->invite(dialog, kOffer);
        invite.addHeader("Require", "100rel");
        rig.phone->send(invite);
        const auto ringing = rig.phone->response("INVITE", 180, 3s);
        ASSERT_TRUE(ringing);
        dialog.toTag = incomingtest::toTag(*ringing);
        const std::string rseq = ringing->header("RSeq").value_or("");
        ASSERT_FALSE(rseq.empty());

        const auto build = [&](incomingtest::FarPhone::Dialog& d) {
            SipMessage m = rig.phone->newRequest(method, d, ++d.cseq);
            if (std::string(method) == "PRACK") {
                m.addHeader("RAck", rseq + " 1 INVITE");
            } else {
                m.addHeader("Contact", "<sip:bob@" + rig.phone->hostPort() + ">");
            }
            return m;
        };
        incomingtest::FarPhone::Dialog foreign = dialog;
        foreign.fromTag = "another1";
        rig.phone->send(build(foreign));
        EXPECT_TRUE(rig.phone->response(method, 481, 3s)) << "a request of another From tag was taken";
        EXPECT_FALSE(rig.phone->response(method, 200, 0ms));
        rig.phone->send(build(dialog));
        EXPECT_TRUE(rig.phone->response(method, 200, 3s)) << "the caller's own request was refused";
    }
}

}  // namespace in_dialog_request_test
}  // namespace
}  // namespace qvsip
