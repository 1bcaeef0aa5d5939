// Call transfer against a hand-driven far phone: the REFER we send with its
// outcome and the NOTIFYs of its subscription, the REFER we accept with the
// call it makes and that call's progress NOTIFYs, and the texts of Replaces.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "TransferTestSupport.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/call/Transfer.h"

namespace qvsip {
namespace {
namespace transfer_test {

using namespace std::chrono_literals;
using transfertest::answer;
using transfertest::Confirmed;
using transfertest::confirmedCall;
using transfertest::distinct;
using transfertest::FarPhone;
using transfertest::TransferRig;

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");

// ---- texts ----

TEST(TransferText, ParseReplacesTable) {
    struct Case {
        const char* text;
        bool parses;
        const char* callId;
        const char* toTag;
        const char* fromTag;
        bool earlyOnly;
    };
    const Case cases[] = {
        {"abc@host;to-tag=x;from-tag=y", true, "abc@host", "x", "y", false},
        {" abc ; FROM-TAG=y ; To-Tag=x ; Early-Only", true, "abc", "x", "y", true},
        {"abc;to-tag=x;from-tag=y;other=1", true, "abc", "x", "y", false},
        {"abc;to-tag=x", false, "", "", "", false},
        {";to-tag=x;from-tag=y", false, "", "", "", false},
        {"abc;to-tag=;from-tag=y", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseReplaces(c.text);
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (!parsed) continue;
        EXPECT_EQ(parsed->callId, c.callId);
        EXPECT_EQ(parsed->toTag, c.toTag);
        EXPECT_EQ(parsed->fromTag, c.fromTag);
        EXPECT_EQ(parsed->earlyOnly, c.earlyOnly);
    }
}

TEST(TransferText, PercentDecodeTable) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"a%3Bto-tag%3dx", "a;to-tag=x"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(TransferText, EscapedReplacesDecodesBack) {
    const std::string value = "a@b;to-tag=x;from-tag=y";
    EXPECT_EQ(escapeUriHeader(value), "a%40b%3Bto-tag%3Dx%3Bfrom-tag%3Dy");
    EXPECT_EQ(escapeUriHeader("%&?"), "%25%26%3F");
    EXPECT_EQ(percentDecode(escapeUriHeader(value)), value);
}

// ---- we transfer the far phone ----

TEST(Transferor, BlindReferThenNotifiesEndTheCall) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.transferCall(call.id, "carol"));
    auto refer = rig.phone->request("REFER");
    ASSERT_TRUE(refer);
    // The line has no domain: the far phone's host and port stay.
    EXPECT_EQ(refer->header("Refer-To"), "<sip:carol@" + rig.phone->hostPort() + ">");
    const std::string ours = rig.ua.callInfo(call.id)->localUri;
    EXPECT_EQ(refer->header("Referred-By"), "<" + ours + ">");
    EXPECT_EQ(refer->callId(), call.dialog.callId);
    answer(*rig.phone, *refer, 202, call.dialog.fromTag);
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 1; }));
    EXPECT_EQ(rig.events->statuses()[0].status, 202);
    EXPECT_FALSE(rig.events->statuses()[0].final);

    struct Step {
        const char* body;
        const char* state;
        int status;
        bool final;
        CallState after;
    };
    const Step steps[] = {
        {"SIP/2.0 180 Ringing\r\n", "active;expires=60", 180, false, CallState::Connected},
        {"SIP/2.0 200 OK\r\n", "terminated;reason=noresource", 200, true, CallState::Disconnecting},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        SipMessage notify = rig.phone->newRequest("NOTIFY", call.dialog, ++call.dialog.cseq);
        notify.addHeader("Event", "refer");
        notify.addHeader("Subscription-State", step.state);
        notify.setBody(step.body, "message/sipfrag;version=2.0");
        const size_t before = rig.events->statuses().size();
        rig.phone->send(notify);
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == before + 1; }));
        EXPECT_EQ(rig.events->statuses().back().status, step.status);
        EXPECT_EQ(rig.events->statuses().back().final, step.final);
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, step.after);
    }
    EXPECT_TRUE(rig.phone->request("BYE"));
    EXPECT_EQ(rig.phone->responses("NOTIFY", 200).size(), 2u);
}

// The NOTIFYs of our REFER are requests of the call's dialog and target
// refresh requests (RFC 6665): one below the dialog's remote CSeq, out of
// order (RFC 3261 section 12.2.2), gets 500 and neither moves the target
// nor reports; one with the same CSeq and a new branch is a new request.
TEST(Transferor, AReferNotifyBelowTheRemoteCSeqGets500AndMovesNothingTable) {
    struct Case {
        const char* name;
        int delta;  // from the CSeq of the last NOTIFY taken
        int status;
    };
    const Case cases[] = {
        {"an older CSeq", -1, 500},
        {"the same CSeq, a new branch", 0, 200},
        {"the next CSeq", 1, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(rig.ua.transferCall(call.id, "carol"));
        const auto refer = rig.phone->request("REFER");
        ASSERT_TRUE(refer);
        answer(*rig.phone, *refer, 202, call.dialog.fromTag);
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 1; }));

        auto notifyAt = [&](uint32_t cseq, const std::string& contact, const char* frag) {
            SipMessage notify = rig.phone->newRequest("NOTIFY", call.dialog, cseq);
            notify.addHeader("Event", "refer");
            notify.addHeader("Subscription-State", "active;expires=60");
            notify.addHeader("Contact", contact);
            notify.setBody(frag, "message/sipfrag;version=2.0");
            rig.phone->send(notify);
            auto branchOf = [](const SipMessage& m) {
                const auto via = m.topVia();
                return via ? findParam(via->params, "branch").value_or("") : std::string();
            };
            int status = 0;
            rig.phone->waitFor([&] {
                for (const auto& r : rig.phone->responses("NOTIFY")) {
                    if (branchOf(r.message) == branchOf(notify)) status = r.message.statusCode;
                }
                return status != 0;
            });
            return status;
        };
        // Its far end has sent requests of its own since the INVITE.
        const uint32_t last = call.dialog.cseq + 5;
        const std::string home = "<sip:bob@" + rig.phone->hostPort() + ">";
        ASSERT_EQ(notifyAt(last, home, "SIP/2.0 100 Trying\r\n"), 200);
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 2; }));

        // A loopback address where nothing listens: the call's BYE goes there.
        const std::string moved = "sip:bob@127.0.0.7:5090";
        EXPECT_EQ(notifyAt(last + c.delta, "<" + moved + ">", "SIP/2.0 180 Ringing\r\n"), c.status);
        const bool taken = c.status == 200;
        if (taken) EXPECT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 3; }));
        EXPECT_EQ(rig.events->statuses().size(), taken ? 3u : 2u);
        const std::string target = rig.onLoop([&](UserAgent::Impl& core) {
            const auto* now = core.findCall(call.id);
            return now ? now->remoteTarget.uri.toString() : std::string();
        });
        EXPECT_EQ(target, taken ? moved : "sip:bob@" + rig.phone->hostPort());
    }
}

TEST(Transferor, TargetsAreCompletedOrKept) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    TransferRig rig(config);
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    struct Case {
        const char* target;
        std::string referTo;
    };
    const Case cases[] = {
        {"tel:+123", "<tel:+123>"},
        {"SIP:dave@example.com", "<SIP:dave@example.com>"},
        {"erin", "<sip:erin@" + rig.phone->hostPort() + ">"},
        // A service code's '#' is escaped as in any user part.
        {"*21#", "<sip:*21%23@" + rig.phone->hostPort() + ">"},
        // A SIP address typed without its scheme is that address.
        {"dave@example.com", "<sip:dave@example.com>"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(rig.ua.transferCall(call.id, cases[i].target));
        ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "REFER").size() > i; }));
        EXPECT_EQ(distinct(*rig.phone, "REFER")[i].header("Refer-To"), cases[i].referTo);
    }

    // With a domain on the line its host and port are used.
    rig.onLoop([](UserAgent::Impl& core) {
        core.lines.begin()->second.config.domain = "192.0.2.10:5070";
        return 0;
    });
    ASSERT_TRUE(rig.ua.transferCall(call.id, "alice"));
    const size_t before = std::size(cases);
    ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "REFER").size() == before + 1; }));
    EXPECT_EQ(distinct(*rig.phone, "REFER")[before].header("Refer-To"), "<sip:alice@192.0.2.10:5070>");
}

// Only the subscription of our own REFER may end the call: a NOTIFY with a
// 200 that nobody asked for, or one naming another REFER, is answered and
// changes nothing.
TEST(Transferor, UnsolicitedReferNotifyIsAnsweredAndIgnored) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    auto notifyWith = [&](const std::string& event) {
        SipMessage notify = rig.phone->newRequest("NOTIFY", call.dialog, ++call.dialog.cseq);
        notify.addHeader("Event", event);
        notify.addHeader("Subscription-State", "terminated;reason=noresource");
        notify.setBody("SIP/2.0 200 OK\r\n", "message/sipfrag;version=2.0");
        return notify;
    };
    rig.phone->send(notifyWith("refer"));
    ASSERT_TRUE(rig.phone->response("NOTIFY", 200));

    // Now with a REFER of ours out, a NOTIFY naming another REFER's CSeq.
    ASSERT_TRUE(rig.ua.transferCall(call.id, "carol"));
    auto refer = rig.phone->request("REFER");
    ASSERT_TRUE(refer);
    answer(*rig.phone, *refer, 202, call.dialog.fromTag);
    const uint32_t referCSeq = refer->cseq()->number;
    rig.phone->send(notifyWith("refer;id=" + std::to_string(referCSeq + 7)));
    ASSERT_TRUE(rig.phone->waitFor([&] { return rig.phone->responses("NOTIFY", 200).size() == 2; }));
    // An unknown dialog gets 481.
    auto other = call.dialog;
    other.toTag = "nosuchtag";
    SipMessage stray = rig.phone->newRequest("NOTIFY", other, 1);
    stray.addHeader("Event", "refer");
    rig.phone->send(stray);
    ASSERT_TRUE(rig.phone->response("NOTIFY", 481));

    EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
    EXPECT_TRUE(rig.phone->requests("BYE").empty());
    ASSERT_EQ(rig.events->statuses().size(), 1u);  // the 202 alone
    EXPECT_EQ(rig.events->statuses()[0].status, 202);

    // The NOTIFY that names our REFER ends the call.
    rig.phone->send(notifyWith("Refer;id=" + std::to_string(referCSeq)));
    EXPECT_TRUE(rig.phone->request("BYE"));
    EXPECT_EQ(rig.events->statuses().back().status, 200);
}

TEST(Transferor, RefusedReferIsFinalAndMakesNoSubscription) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.transferCall(call.id, "carol"));
    auto refer = rig.phone->request("REFER");
    ASSERT_TRUE(refer);
    answer(*rig.phone, *refer, 603, call.dialog.fromTag);
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 1; }));
    EXPECT_EQ(rig.events->statuses()[0].status, 603);
    EXPECT_TRUE(rig.events->statuses()[0].final);

    SipMessage notify = rig.phone->newRequest("NOTIFY", call.dialog, ++call.dialog.cseq);
    notify.addHeader("Event", "refer");
    notify.addHeader("Subscription-State", "terminated");
    notify.setBody("SIP/2.0 200 OK\r\n", "message/sipfrag;version=2.0");
    rig.phone->send(notify);
    ASSERT_TRUE(rig.phone->response("NOTIFY", 200));
    EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
    EXPECT_EQ(rig.events->statuses().size(), 1u);
}

TEST(Transferor, OnlyAConnectedCallIsTransferred) {
    TransferRig rig;
    auto ringing = incomingtest::ring(rig, kOffer);
    ASSERT_NE(ringing.id, -1);
    EXPECT_FALSE(rig.ua.transferCall(ringing.id, "carol"));
    EXPECT_FALSE(rig.ua.transferCall(999, "carol"));
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    // The other call still rings.
    EXPECT_FALSE(rig.ua.transferCallAttended(call.id, ringing.id));
    EXPECT_FALSE(rig.ua.transferCallAttended(call.id, 999));
    EXPECT_TRUE(rig.phone->requests("REFER").empty());
}

TEST(Transferor, AttendedReferCarriesTheOtherCallsReplaces) {
    TransferRig rig;
    Confirmed first = confirmedCall(rig, kOffer);
    Confirmed second = confirmedCall(rig, kOffer);
    ASSERT_NE(first.id, -1);
    ASSERT_NE(second.id, -1);
    ASSERT_TRUE(rig.ua.transferCallAttended(first.id, second.id));
    auto refer = rig.phone->request("REFER");
    ASSERT_TRUE(refer);
    EXPECT_EQ(refer->callId(), first.dialog.callId);
    const auto referTo = NameAddr::parse(refer->header("Refer-To").value_or(""));
    ASSERT_TRUE(referTo);
    EXPECT_EQ(referTo->uri.user, "bob");
    const std::string value = second.dialog.callId + ";to-tag=" + second.dialog.fromTag +
                              ";from-tag=" + second.dialog.toTag;
    EXPECT_EQ(referTo->uri.headers, "Replaces=" + escapeUriHeader(value));
}

// ---- the far phone hangs up before its last NOTIFY ----

// Sends a refer NOTIFY in the dialog; the status of our answer to it, 0 when
// none came.
int notifyOnDialog(TransferRig& rig, FarPhone::Dialog& dialog, const std::string& frag, const std::string& state,
                   const std::string& event = "refer") {
    const uint32_t cseq = ++dialog.cseq;
    SipMessage notify = rig.phone->newRequest("NOTIFY", dialog, cseq);
    notify.addHeader("Event", event);
    notify.addHeader("Subscription-State", state);
    notify.setBody(frag, "message/sipfrag;version=2.0");
    rig.phone->send(notify);
    int status = 0;
    rig.phone->waitFor([&] {
        for (const auto& r : rig.phone->responses("NOTIFY")) {
            const auto c = r.message.cseq();
            if (c && c->number == cseq && r.message.callId() == dialog.callId) status = r.message.statusCode;
        }
        return status != 0;
    });
    return status;
}

// The far phone takes our REFER with 202 and tells 100 Trying with that
// Subscription-State (none when empty); true once it has.
bool referred(TransferRig& rig, Confirmed& call, const std::string& tryingState) {
    const size_t reports = rig.events->statuses().size();
    if (!rig.ua.transferCall(call.id, "carol")) return false;
    if (!rig.phone->waitFor([&] { return !distinct(*rig.phone, "REFER", call.dialog.callId).empty(); })) return false;
    answer(*rig.phone, distinct(*rig.phone, "REFER", call.dialog.callId)[0], 202, call.dialog.fromTag);
    if (!calltest::eventually([&] { return rig.events->statuses().size() == reports + 1; })) return false;
    if (tryingState.empty()) return true;
    // Our 200 leaves before the NOTIFY is reported: the report is waited for
    // too, so that the caller counts from after it.
    return notifyOnDialog(rig, call.dialog, "SIP/2.0 100 Trying\r\n", tryingState) == 200 &&
           calltest::eventually([&] { return rig.events->statuses().size() == reports + 2; });
}

// The far phone hangs up; true once the call has ended.
bool hungUp(TransferRig& rig, Confirmed& call) {
    rig.phone->send(rig.phone->newRequest("BYE", call.dialog, ++call.dialog.cseq));
    const auto ended = rig.events->waitState(call.id, CallState::Terminated);
    return ended && ended->reason == "Remote hangup";
}

bool referredThenHungUp(TransferRig& rig, Confirmed& call, const std::string& tryingState) {
    return referred(rig, call, tryingState) && hungUp(rig, call);
}

size_t endedRefers(TransferRig& rig) {
    return rig.onLoop([](UserAgent::Impl& core) { return core.endedRefers.size(); });
}

// The subscription of our REFER outlives the INVITE usage: after the BYE its
// NOTIFYs are answered 200 until one says it is terminated (RFC 6665 section
// 4.1.3), whatever status its fragment names; the final status is reported
// once, with the first NOTIFY that is final. A NOTIFY after that, of another
// subscription, or in a dialog that never had one gets 481.
TEST(TransferorAfterBye, NotifiesAreAnsweredUntilTheSubscriptionIsTerminated) {
    struct Step {
        const char* frag;
        const char* state;
        std::string event;
        int answer;
        int reported;  // 0: nothing reported
        bool final;
    };
    struct Case {
        const char* name;
        bool refer;
        std::vector<Step> live;  // before the far phone's BYE
        std::vector<Step> ended;
    };
    const char* const terminated = "terminated;reason=noresource";
    const char* const active = "active;expires=60";
    const Case cases[] = {
        {"final at once",
         true,
         {},
         {{"SIP/2.0 200 OK\r\n", terminated, "refer", 200, 200, true},
          {"SIP/2.0 200 OK\r\n", terminated, "refer", 481, 0, false}}},
        {"progress then failure",
         true,
         {},
         {{"SIP/2.0 180 Ringing\r\n", active, "refer", 200, 180, false},
          {"SIP/2.0 200 OK\r\n", terminated, "refer;id=99999", 481, 0, false},
          {"SIP/2.0 200 OK\r\n", terminated, "presence", 481, 0, false},
          {"SIP/2.0 486 Busy Here\r\n", terminated, "refer", 200, 486, true},
          {"SIP/2.0 180 Ringing\r\n", active, "refer", 481, 0, false}}},
        {"final fragment still active, then terminated",
         true,
         {},
         {{"SIP/2.0 200 OK\r\n", active, "refer", 200, 200, true},
          {"SIP/2.0 200 OK\r\n", active, "refer", 200, 0, false},
          {"SIP/2.0 200 OK\r\n", terminated, "refer", 200, 0, false},
          {"SIP/2.0 200 OK\r\n", terminated, "refer", 481, 0, false}}},
        {"failure still active, then terminated without a final fragment",
         true,
         {},
         {{"SIP/2.0 486 Busy Here\r\n", active, "refer", 200, 486, true},
          {"", terminated, "refer", 200, 0, false},
          {"SIP/2.0 180 Ringing\r\n", active, "refer", 481, 0, false}}},
        {"failure still active while the call lived, terminated after the BYE",
         true,
         {{"SIP/2.0 486 Busy Here\r\n", active, "refer", 200, 486, true},
          {"SIP/2.0 486 Busy Here\r\n", active, "refer", 200, 0, false}},
         {{"SIP/2.0 100 Trying\r\n", terminated, "refer", 200, 0, false},
          {"SIP/2.0 486 Busy Here\r\n", terminated, "refer", 481, 0, false}}},
        {"no REFER", false, {}, {{"SIP/2.0 200 OK\r\n", terminated, "refer", 481, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        auto play = [&](const Step& step) {
            SCOPED_TRACE(step.frag);
            const size_t before = rig.events->statuses().size();
            EXPECT_EQ(notifyOnDialog(rig, call.dialog, step.frag, step.state, step.event), step.answer);
            if (step.reported == 0) {
                EXPECT_EQ(rig.events->statuses().size(), before);
                return;
            }
            ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == before + 1; }));
            const auto report = rig.events->statuses().back();
            EXPECT_EQ(report.callId, call.id);
            EXPECT_EQ(report.status, step.reported);
            EXPECT_EQ(report.final, step.final);
        };
        if (c.refer) ASSERT_TRUE(referred(rig, call, active));
        for (const auto& step : c.live) play(step);
        ASSERT_TRUE(hungUp(rig, call));
        ASSERT_TRUE(rig.phone->response("BYE", 200));
        for (const auto& step : c.ended) play(step);
        EXPECT_EQ(endedRefers(rig), 0u);
        // The call is gone: a final 200 hangs up nothing.
        EXPECT_TRUE(rig.phone->requests("BYE").empty());
    }
}

// A final 2xx fragment hangs the call up while the subscription is still
// active: its terminated NOTIFY after our BYE is answered, not reported again.
TEST(TransferorAfterBye, HangupAfterTheTransferKeepsTheSubscriptionToItsEnd) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(referred(rig, call, "active;expires=60"));
    const size_t reports = rig.events->statuses().size();
    EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", "active;expires=60"), 200);
    const auto bye = rig.phone->request("BYE");
    ASSERT_TRUE(bye);
    answer(*rig.phone, *bye, 200, call.dialog.fromTag);
    ASSERT_TRUE(rig.events->waitState(call.id, CallState::Terminated));
    ASSERT_EQ(rig.events->statuses().size(), reports + 1);
    EXPECT_EQ(rig.events->statuses().back().status, 200);
    EXPECT_TRUE(rig.events->statuses().back().final);
    EXPECT_EQ(endedRefers(rig), 1u);

    EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource"), 200);
    EXPECT_EQ(endedRefers(rig), 0u);
    EXPECT_EQ(rig.events->statuses().size(), reports + 1);
}

// Without its terminated NOTIFY the subscription ends when it runs out (as
// its last NOTIFY said, or 64 x T1 after the REFER without one) or with the
// user agent's stop, also when a NOTIFY after the BYE named a final status
// and kept it active. An expiry before any final status reports the
// transfer final with status 0, its outcome unknown; the stop reports nothing.
TEST(TransferorAfterBye, SubscriptionEndsAtItsExpiryOrWithTheStop) {
    struct Case {
        const char* name;
        const char* tryingState;
        const char* finalState;  // of a 200 fragment after the BYE; null: none
        bool stop;
        bool unknownOutcome;
    };
    const Case cases[] = {
        {"expiry the NOTIFY named", "active;expires=1", nullptr, false, true},
        {"no NOTIFY at all", "", nullptr, false, true},
        {"stop", "active;expires=60", nullptr, true, false},
        {"expiry the final fragment's NOTIFY named", "active;expires=60", "active;expires=1", false, false},
        {"stop after a final fragment", "active;expires=60", "active;expires=60", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(referredThenHungUp(rig, call, c.tryingState));
        if (c.finalState) {
            const size_t before = rig.events->statuses().size();
            EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", c.finalState), 200);
            ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == before + 1; }));
        }
        EXPECT_EQ(endedRefers(rig), 1u);
        const auto reports = rig.events->statuses().size();
        if (c.stop) {
            rig.ua.stop();
            EXPECT_EQ(endedRefers(rig), 0u);
            continue;
        }
        EXPECT_TRUE(calltest::eventually([&] { return endedRefers(rig) == 0; }, 10s));
        EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource"), 481);
        ASSERT_EQ(rig.events->statuses().size(), reports + (c.unknownOutcome ? 1 : 0));
        if (c.unknownOutcome) {
            const auto report = rig.events->statuses().back();
            EXPECT_EQ(report.callId, call.id);
            EXPECT_EQ(report.status, 0);
            EXPECT_TRUE(report.final);
        }
    }
}

// While the call lives, too, the subscription of our REFER ends at the
// expiry its last NOTIFY named, or 64 x T1 after the 202 without one (RFC
// 6665 sections 4.1.2.3 and 4.1.2.4): without a final status by then, the
// transfer is reported final with status 0, its outcome unknown, and the
// call stays (a hang-up after the transfer waits for a 2xx). A NOTIFY after
// the end is answered and reports nothing.
TEST(Transferor, SubscriptionEndsAtItsExpiryWithTheOutcomeUnknown) {
    struct Case {
        const char* name;
        const char* tryingState;  // empty: no NOTIFY after the 202
        const char* finalFrag;    // a NOTIFY keeping the subscription; null: none
        std::vector<int> reported;
    };
    const Case cases[] = {
        {"expiry the Trying NOTIFY named", "active;expires=1", nullptr, {202, 100, 0}},
        {"no NOTIFY after the 202", "", nullptr, {202, 0}},
        {"expiry after a final failure", "active;expires=60", "SIP/2.0 486 Busy Here\r\n", {202, 100, 486}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        ASSERT_TRUE(referred(rig, call, c.tryingState));
        if (c.finalFrag) EXPECT_EQ(notifyOnDialog(rig, call.dialog, c.finalFrag, "active;expires=1"), 200);
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() >= c.reported.size(); }, 10s));
        // The end is past: one more NOTIFY is answered, and nothing after it
        // is reported.
        EXPECT_TRUE(calltest::eventually([&] {
            return rig.onLoop([&](UserAgent::Impl& core) {
                const auto* live = core.findCall(call.id);
                return live && live->referCSeq == 0;
            });
        }, 10s));
        EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource"), 200);
        std::vector<int> reported;
        for (const auto& report : rig.events->statuses()) {
            reported.push_back(report.status);
            EXPECT_EQ(report.final, report.status == 0 || report.status >= 300);
        }
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
        EXPECT_TRUE(rig.phone->requests("BYE").empty());
    }
}

// A REFER the far phone refuses after its BYE (481: the dialog is gone)
// made no subscription: nothing is kept waiting for its NOTIFYs.
TEST(TransferorAfterBye, ReferRefusedAfterTheByeLeavesNothing) {
    // 64 x T1 well beyond the wait below: only the refusal can end it.
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.t1 = 500ms;
    config.t2 = 4000ms;
    TransferRig rig(config);
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    ASSERT_TRUE(rig.ua.transferCall(call.id, "carol"));
    const auto refer = rig.phone->request("REFER");
    ASSERT_TRUE(refer);
    rig.phone->send(rig.phone->newRequest("BYE", call.dialog, ++call.dialog.cseq));
    ASSERT_TRUE(rig.events->waitState(call.id, CallState::Terminated));
    EXPECT_EQ(endedRefers(rig), 1u);
    answer(*rig.phone, *refer, 481, call.dialog.fromTag);
    EXPECT_TRUE(calltest::eventually([&] { return endedRefers(rig) == 0; }, 10s));
    EXPECT_EQ(notifyOnDialog(rig, call.dialog, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource"), 481);
    EXPECT_TRUE(rig.events->statuses().empty());
}

// What ended calls keep is bounded by the number of calls: the oldest gives
// way.
TEST(TransferorAfterBye, OldestEndedTransferGivesWay) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.maxCalls = 2;
    TransferRig rig(config);
    std::vector<Confirmed> ended;
    for (int i = 0; i < 3; ++i) {
        ended.push_back(confirmedCall(rig, kOffer));
        ASSERT_NE(ended.back().id, -1);
        ASSERT_TRUE(referredThenHungUp(rig, ended.back(), "active;expires=60"));
    }
    EXPECT_EQ(endedRefers(rig), 2u);
    const char* const terminated = "terminated;reason=noresource";
    EXPECT_EQ(notifyOnDialog(rig, ended[0].dialog, "SIP/2.0 200 OK\r\n", terminated), 481);
    EXPECT_EQ(notifyOnDialog(rig, ended[2].dialog, "SIP/2.0 200 OK\r\n", terminated), 200);
    EXPECT_EQ(notifyOnDialog(rig, ended[1].dialog, "SIP/2.0 200 OK\r\n", terminated), 200);
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 3 * 2 + 2; }));
    EXPECT_EQ(rig.events->statuses().back().callId, ended[1].id);
    EXPECT_EQ(endedRefers(rig), 0u);
}

// ---- the far phone transfers us ----

SipMessage referFrom(FarPhone& phone, Confirmed& call, const std::string& referTo) {
    SipMessage refer = phone.newRequest("REFER", call.dialog, ++call.dialog.cseq);
    refer.addHeader("Contact", "<sip:bob@" + phone.hostPort() + ">");
    if (!referTo.empty()) refer.addHeader("Refer-To", referTo);
    return refer;
}

// Our NOTIFYs of the dialog, waiting (bounded) for n of them.
std::vector<SipMessage> notifies(FarPhone& phone, const std::string& callId, size_t n) {
    phone.waitFor([&] { return distinct(phone, "NOTIFY", callId).size() >= n; });
    return distinct(phone, "NOTIFY", callId);
}

// Our NOTIFYs of the dialog, waiting (bounded) for n of them, each answered
// 200 as a transferor does.
std::vector<SipMessage> answeredNotifies(FarPhone& phone, const std::string& callId, size_t n) {
    const auto sent = notifies(phone, callId, n);
    for (const auto& notify : sent) answer(phone, notify, 200);
    return sent;
}

// The far phone's REFER to carol at its own address, and the INVITE to her
// that follows (the nth of the run); nullopt when either is missing.
std::optional<SipMessage> referToCarol(TransferRig& rig, Confirmed& call, size_t nth) {
    rig.phone->send(referFrom(*rig.phone, call, "<sip:carol@" + rig.phone->hostPort() + ">"));
    if (!rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() >= nth; })) return std::nullopt;
    return distinct(*rig.phone, "INVITE")[nth - 1];
}

// The far phone's REFER to carol, who rings: her INVITE once our NOTIFYs
// of 100 and 180 came (both answered); nullopt when something is missing.
std::optional<SipMessage> carolRinging(TransferRig& rig, Confirmed& call) {
    const auto invite = referToCarol(rig, call, 1);
    if (!invite) return std::nullopt;
    answer(*rig.phone, *invite, 180, "carol1");
    if (answeredNotifies(*rig.phone, call.dialog.callId, 2).size() != 2) return std::nullopt;
    return invite;
}

void answerCarol(TransferRig& rig, const SipMessage& invite) {
    SipMessage ok = SipMessage::createResponse(invite, 200, std::string(), "carol1");
    ok.addHeader("Contact", "<sip:carol@" + rig.phone->hostPort() + ">");
    ok.setBody(calltest::fixtureText("answer-g711.sdp"), "application/sdp");
    rig.phone->send(ok);
}

size_t referSubscriptions(TransferRig& rig) {
    return rig.onLoop([](UserAgent::Impl& core) { return core.referSubscriptions.size() + core.referDialogs.size(); });
}

// RFC 3515 section 2.4.6: after a first transfer failed, a second REFER in
// the same dialog makes a subscription of its own, whose NOTIFYs carry
// "id" with that REFER's CSeq; the first REFER's needed none.
TEST(Transferee, ASecondReferInTheDialogHasItsNotifiesNamedById) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    const auto first = referToCarol(rig, call, 1);
    ASSERT_TRUE(first);
    answer(*rig.phone, *first, 486, "carol1");
    ASSERT_EQ(answeredNotifies(*rig.phone, call.dialog.callId, 2).size(), 2u);

    const uint32_t secondCSeq = call.dialog.cseq + 1;
    const auto second = referToCarol(rig, call, 2);
    ASSERT_TRUE(second);
    answerCarol(rig, *second);
    const auto sent = answeredNotifies(*rig.phone, call.dialog.callId, 4);
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sent[i].header("Event"), "refer");
    const std::string named = "refer;id=" + std::to_string(secondCSeq);
    EXPECT_EQ(sent[2].header("Event"), named);
    EXPECT_EQ(sent[2].body, "SIP/2.0 100 Trying\r\n");
    EXPECT_EQ(sent[3].header("Event"), named);
    EXPECT_EQ(sent[3].body, "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(sent[3].header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_TRUE(calltest::eventually([&] { return referSubscriptions(rig) == 0; }));
}

// RFC 5057 section 5: the transferor's BYE right after our 202 ends the
// call, not the subscription: the outcome of the new call still reaches it
// in a NOTIFY of that dialog, whose CSeq counts on; then nothing is kept.
TEST(Transferee, TheOutcomeIsNotifiedAfterTheTransferorsBye) {
    struct Case {
        const char* name;
        int targetStatus;  // 200: carol answers
        const char* frag;
    };
    const Case cases[] = {
        {"answered", 200, "SIP/2.0 200 OK\r\n"},
        {"busy", 486, "SIP/2.0 486 Busy Here\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        const auto invite = referToCarol(rig, call, 1);
        ASSERT_TRUE(invite);
        ASSERT_TRUE(rig.phone->response("REFER", 202));
        rig.phone->send(rig.phone->bye(call.dialog));
        ASSERT_TRUE(rig.events->waitState(call.id, CallState::Terminated));
        ASSERT_EQ(answeredNotifies(*rig.phone, call.dialog.callId, 1).size(), 1u);
        if (c.targetStatus == 200) {
            answerCarol(rig, *invite);
        } else {
            answer(*rig.phone, *invite, c.targetStatus, "carol1");
        }
        const auto sent = answeredNotifies(*rig.phone, call.dialog.callId, 2);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].body, c.frag);
        EXPECT_EQ(sent[1].header("Event"), "refer");
        EXPECT_EQ(sent[1].header("Subscription-State"), "terminated;reason=noresource");
        EXPECT_EQ(incomingtest::toTag(sent[1]), call.dialog.fromTag);
        EXPECT_EQ(fromTagOf(sent[1]), call.dialog.toTag);
        EXPECT_EQ(sent[1].requestUri.user, "bob");
        EXPECT_GT(sent[1].cseq()->number, sent[0].cseq()->number);
        EXPECT_TRUE(calltest::eventually([&] { return referSubscriptions(rig) == 0; }));
    }
}

// RFC 6665 section 4.2.1.2: the transferor refreshes the subscription in the
// dialog (before or after its BYE) and gets 200 with the duration granted
// and a NOTIFY with the state as it stands, and the NOTIFYs go on to the
// outcome; an unsubscribe ends it with "terminated;reason=timeout" and the
// outcome is no more told. A SUBSCRIBE naming no subscription gets 481.
TEST(Transferee, ARefreshingSubscribeIsTakenInTheDialogTable) {
    struct Case {
        const char* name;
        bool byeFirst;
        const char* event;
        const char* expires;  // null: none
        int status;
        const char* state;  // of the NOTIFY after the 200; null: none
    };
    const Case cases[] = {
        {"refresh", false, "refer", "120", 200, "active;expires=120"},
        {"refresh by id, no Expires", false, "refer;id=$", nullptr, 200, "active;expires=60"},
        {"refresh after the BYE", true, "refer", "90", 200, "active;expires=90"},
        {"unsubscribe", false, "refer", "0", 200, "terminated;reason=timeout"},
        {"another REFER's id", false, "refer;id=99999", "60", 481, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        const uint32_t referCSeq = call.dialog.cseq + 1;
        const auto invite = carolRinging(rig, call);
        ASSERT_TRUE(invite);
        if (c.byeFirst) {
            rig.phone->send(rig.phone->bye(call.dialog));
            ASSERT_TRUE(rig.events->waitState(call.id, CallState::Terminated));
        }
        SipMessage subscribe = rig.phone->newRequest("SUBSCRIBE", call.dialog, ++call.dialog.cseq);
        std::string event = c.event;
        if (event.back() == '$') event = event.substr(0, event.size() - 1) + std::to_string(referCSeq);
        subscribe.addHeader("Event", event);
        subscribe.addHeader("Contact", "<sip:bob@" + rig.phone->hostPort() + ">");
        if (c.expires) subscribe.addHeader("Expires", c.expires);
        rig.phone->send(subscribe);
        const auto answered = rig.phone->response("SUBSCRIBE", c.status);
        ASSERT_TRUE(answered);
        if (!c.state) {
            EXPECT_EQ(distinct(*rig.phone, "NOTIFY", call.dialog.callId).size(), 2u);
            continue;
        }
        EXPECT_TRUE(answered->header("Contact"));
        const auto sent = answeredNotifies(*rig.phone, call.dialog.callId, 3);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[2].header("Subscription-State"), c.state);
        EXPECT_EQ(sent[2].body, "SIP/2.0 180 Ringing\r\n");
        const bool unsubscribed = std::string(c.state).starts_with("terminated");
        if (!unsubscribed) EXPECT_EQ("active;expires=" + answered->header("Expires").value_or(""), c.state);
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 1; }));
        answerCarol(rig, *invite);
        ASSERT_TRUE(rig.listener->waitState(rig.events->requested()[0].newCallId, CallState::Connected));
        const auto after = answeredNotifies(*rig.phone, call.dialog.callId, unsubscribed ? 3 : 4);
        ASSERT_EQ(after.size(), unsubscribed ? 3u : 4u);
        if (!unsubscribed) EXPECT_EQ(after[3].body, "SIP/2.0 200 OK\r\n");
        EXPECT_TRUE(calltest::eventually([&] { return referSubscriptions(rig) == 0; }));
    }
}

// A transferor that never refreshes hears the state again, with a new
// duration, a little before the one named runs out: a target ringing
// longer than that does not end the subscription before the outcome.
TEST(Transferee, TheStateIsToldAgainBeforeItsDurationRunsOut) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    const uint32_t referCSeq = call.dialog.cseq + 1;
    const auto invite = carolRinging(rig, call);
    ASSERT_TRUE(invite);
    auto timerArmed = [&] {
        return rig.onLoop([&](UserAgent::Impl& core) {
            const auto found = core.referSubscriptions.find({call.id, referCSeq});
            return found != core.referSubscriptions.end() && found->second->timer != 0;
        });
    };
    for (size_t n = 3; n <= 4; ++n) {
        ASSERT_TRUE(timerArmed());
        rig.onLoop([&](UserAgent::Impl& core) {
            core.onReferNotifyTimer(call.id, referCSeq);
            return 0;
        });
        const auto sent = answeredNotifies(*rig.phone, call.dialog.callId, n);
        ASSERT_EQ(sent.size(), n);
        EXPECT_EQ(sent.back().body, "SIP/2.0 180 Ringing\r\n");
        EXPECT_EQ(sent.back().header("Subscription-State"), "active;expires=60");
    }
    answerCarol(rig, *invite);
    EXPECT_EQ(answeredNotifies(*rig.phone, call.dialog.callId, 5).back().body, "SIP/2.0 200 OK\r\n");
    EXPECT_TRUE(calltest::eventually([&] { return referSubscriptions(rig) == 0; }));
}

// The transferor (or a server on its path) challenges our final NOTIFY: it
// goes again with credentials and the next CSeq of the dialog, in the call
// or in the dialog kept after the transferor's BYE; then nothing is kept.
TEST(Transferee, AChallengedFinalNotifyGoesAgainWithCredentialsTable) {
    const bool byeFirstCases[] = {false, true};
    for (const bool byeFirst : byeFirstCases) {
        SCOPED_TRACE(byeFirst ? "after the BYE" : "in the call");
        TransferRig rig;
        // The transferor stands at the account's domain: its challenges are
        // the account's own server's, which get the line's credentials.
        rig.onLoop([&](UserAgent::Impl& core) {
            LineConfig& line = core.lines.begin()->second.config;
            line.password = "s3cret-pw";
            line.domain = "127.0.0.1:" + std::to_string(rig.phone->port());
            return 0;
        });
        Confirmed call = confirmedCall(rig, kOffer);
        ASSERT_NE(call.id, -1);
        const auto invite = referToCarol(rig, call, 1);
        ASSERT_TRUE(invite);
        ASSERT_EQ(answeredNotifies(*rig.phone, call.dialog.callId, 1).size(), 1u);
        if (byeFirst) {
            rig.phone->send(rig.phone->bye(call.dialog));
            ASSERT_TRUE(rig.events->waitState(call.id, CallState::Terminated));
        }
        answer(*rig.phone, *invite, 486, "carol1");
        const auto sent = notifies(*rig.phone, call.dialog.callId, 2);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].body, "SIP/2.0 486 Busy Here\r\n");
        SipMessage challenge = SipMessage::createResponse(sent[1], 401, std::string(), call.dialog.fromTag);
        challenge.addHeader("WWW-Authenticate",
                            "Digest realm=\"far.test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5");
        rig.phone->send(challenge);

        const auto again = notifies(*rig.phone, call.dialog.callId, 3);
        ASSERT_EQ(again.size(), 3u);
        EXPECT_TRUE(again[2].header("Authorization"));
        EXPECT_EQ(again[2].body, "SIP/2.0 486 Busy Here\r\n");
        EXPECT_EQ(again[2].header("Subscription-State"), "terminated;reason=noresource");
        EXPECT_EQ(again[2].cseq()->number, sent[1].cseq()->number + 1);
        answer(*rig.phone, again[2], 200, call.dialog.fromTag);
        EXPECT_TRUE(calltest::eventually([&] { return referSubscriptions(rig) == 0; }));
    }
}

// We called the transferor through the account's domain, named by host
// (its address at another port than the domain's own). After its BYE the
// dialog kept for its REFER's subscription still knows where the call went:
// a challenge to the final NOTIFY there is the account's server's, and is
// answered as one to any request of the call would be.
TEST(Transferee, TheDialogKeptAfterTheByeAnswersAChallengeWhereTheCallWent) {
    std::atomic<bool> carolAsked{false};
    outtest::FarEnd far([&carolAsked](outtest::FarEnd& far, const SipMessage& request) {
        if (request.method == "ACK" || request.method == "BYE") return;
        if (request.method == "INVITE") {
            // Carol's INVITE is answered once the transferor has hung up.
            if (request.requestUri.user == "carol") {
                carolAsked = true;
            } else {
                far.respond(request, 200, "far1", {{"Allow", "INVITE, ACK, BYE, CANCEL, REFER, NOTIFY"}},
                            outtest::answerSdp());
            }
            return;
        }
        const bool final = request.body.find("486") != std::string::npos;
        if (request.method == "NOTIFY" && final && !request.hasHeader("Authorization")) {
            far.respond(request, 401, "far1",
                        {{"WWW-Authenticate", "Digest realm=\"far.test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5"}});
            return;
        }
        far.respond(request, 200, "far1");
    });
    // The domain's own servers are at 127.0.0.1:5060; the hosts file names it.
    outtest::Caller caller("localhost");
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "sip:bob@localhost:" + std::to_string(far.port()));
    ASSERT_TRUE(caller.waitState(id, CallState::Connected));
    const SipMessage invite = far.requests("INVITE").front();
    outtest::dialogRequest(far, invite, "far1", "REFER", 1, {}, {},
                           {{"Refer-To", "<sip:carol@" + far.hostPort() + ">"}});
    ASSERT_TRUE(test::waitUntil([&] { return carolAsked.load(); }, 10000ms));
    outtest::dialogRequest(far, invite, "far1", "BYE", 2);
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated));
    SipMessage carol;
    for (const SipMessage& request : far.requests("INVITE")) {
        if (request.requestUri.user == "carol") carol = request;
    }
    far.respond(carol, 486, "carol1");

    auto finalNotifies = [&] {
        std::vector<SipMessage> found;
        for (const SipMessage& notify : far.requests("NOTIFY")) {
            if (notify.body.find("486") != std::string::npos) found.push_back(notify);
        }
        return found;
    };
    ASSERT_TRUE(test::waitUntil([&] { return finalNotifies().size() == 2; }, 10000ms))
        << "the challenge to the final NOTIFY was not answered";
    const std::vector<SipMessage> sent = finalNotifies();
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    EXPECT_TRUE(sent[1].hasHeader("Authorization"));
    EXPECT_EQ(sent[1].cseq()->number, sent[0].cseq()->number + 1);
}

TEST(Transferee, BusyTargetGivesTryingThenTheBusyStatus) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    rig.phone->send(referFrom(*rig.phone, call, "<sip:carol@" + rig.phone->hostPort() + ">"));
    ASSERT_TRUE(rig.phone->response("REFER", 202));

    ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() == 1; }));
    const SipMessage newInvite = distinct(*rig.phone, "INVITE")[0];
    EXPECT_EQ(newInvite.requestUri.user, "carol");
    EXPECT_FALSE(newInvite.hasHeader("Replaces"));
    EXPECT_EQ(newInvite.header("Referred-By"), "<sip:bob@" + rig.phone->hostPort() + ">");
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 1; }));
    const auto requested = rig.events->requested()[0];
    EXPECT_EQ(requested.callId, call.id);
    EXPECT_EQ(requested.referTo, "sip:carol@" + rig.phone->hostPort());
    EXPECT_EQ(rig.ua.callInfo(requested.newCallId)->referCallId, call.id);

    answer(*rig.phone, newInvite, 486, "carol1");
    const auto sent = notifies(*rig.phone, call.dialog.callId, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Event"), "refer");
    EXPECT_EQ(sent[0].header("Subscription-State"), "active;expires=60");
    EXPECT_EQ(sent[0].contentType(), "message/sipfrag");
    EXPECT_EQ(sent[0].header("Content-Type"), "message/sipfrag;version=2.0");
    EXPECT_EQ(sent[0].body, "SIP/2.0 100 Trying\r\n");
    EXPECT_EQ(sent[1].header("Subscription-State"), "terminated;reason=noresource");
    EXPECT_EQ(sent[1].body, "SIP/2.0 486 Busy Here\r\n");
    EXPECT_GT(sent[1].cseq()->number, sent[0].cseq()->number);
    // The transferred call itself goes on.
    EXPECT_EQ(rig.ua.callInfo(call.id)->state, CallState::Connected);
}

TEST(Transferee, RingingTwiceNotifiesOnceThenTheAnswerEndsTheSubscription) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    rig.phone->send(referFrom(*rig.phone, call, "<sip:carol@" + rig.phone->hostPort() + ">"));
    ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() == 1; }));
    const SipMessage newInvite = distinct(*rig.phone, "INVITE")[0];
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 1; }));
    const int newCallId = rig.events->requested()[0].newCallId;
    answer(*rig.phone, newInvite, 180, "carol1");
    answer(*rig.phone, newInvite, 180, "carol1");
    ASSERT_TRUE(rig.listener->waitState(newCallId, CallState::Ringing));
    SipMessage ok = SipMessage::createResponse(newInvite, 200, std::string(), "carol1");
    ok.addHeader("Contact", "<sip:carol@" + rig.phone->hostPort() + ">");
    ok.setBody(calltest::fixtureText("answer-g711.sdp"), "application/sdp");
    rig.phone->send(ok);
    ASSERT_TRUE(rig.listener->waitState(newCallId, CallState::Connected));
    const auto sent = notifies(*rig.phone, call.dialog.callId, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].body, "SIP/2.0 180 Ringing\r\n");
    EXPECT_EQ(sent[1].header("Subscription-State"), "active;expires=60");
    EXPECT_EQ(sent[2].body, "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(sent[2].header("Subscription-State"), "terminated;reason=noresource");

    // Once final, nothing more is told.
    ASSERT_TRUE(rig.ua.hangupCall(newCallId));
    ASSERT_TRUE(rig.phone->waitFor([&] { return !rig.phone->requests("BYE").empty(); }));
    answer(*rig.phone, distinct(*rig.phone, "BYE")[0], 200, "carol1");
    ASSERT_TRUE(rig.listener->waitState(newCallId, CallState::Terminated));
    EXPECT_EQ(distinct(*rig.phone, "NOTIFY", call.dialog.callId).size(), 3u);
}

TEST(Transferee, CancelledNewCallReportsRequestTerminated) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    rig.phone->send(referFrom(*rig.phone, call, "<sip:carol@" + rig.phone->hostPort() + ">"));
    ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() == 1; }));
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 1; }));
    const int newCallId = rig.events->requested()[0].newCallId;
    // The new call ends having seen no status of 300 or more.
    rig.onLoop([&](UserAgent::Impl& core) {
        if (auto* c = core.findCall(newCallId)) core.endCall(*c, 0, "Cancelled");
        return 0;
    });
    const auto sent = notifies(*rig.phone, call.dialog.callId, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, "SIP/2.0 487 Request Terminated\r\n");
    EXPECT_EQ(sent[1].header("Subscription-State"), "terminated;reason=noresource");
}

TEST(Transferee, ReplacesInTheReferToIsDecodedIntoTheInvite) {
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    SipMessage refer = referFrom(*rig.phone, call,
                                 "<sip:carol@" + rig.phone->hostPort() +
                                     "?Replaces=abc%40far%3Bto-tag%3D1%3Bfrom-tag%3D2&Other=x>");
    refer.addHeader("Referred-By", "<sip:bob@referrer.example>");
    rig.phone->send(refer);
    ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INVITE").size() == 1; }));
    const SipMessage invite = distinct(*rig.phone, "INVITE")[0];
    EXPECT_EQ(invite.header("Replaces"), "abc@far;to-tag=1;from-tag=2");
    EXPECT_EQ(invite.header("Referred-By"), "<sip:bob@referrer.example>");
    EXPECT_TRUE(invite.requestUri.headers.empty());
    size_t replacesAt = 0, referredAt = 0;
    for (size_t i = 0; i < invite.headers.size(); ++i) {
        if (invite.headers[i].name == "Replaces") replacesAt = i;
        if (invite.headers[i].name == "Referred-By") referredAt = i;
    }
    EXPECT_LT(replacesAt, referredAt);
}

TEST(Transferee, RefusalsTable) {
    struct Case {
        const char* name;
        const char* referTo;  // null: no Refer-To
        int status;
    };
    const Case cases[] = {
        {"tel URI", "<tel:+123>", 400},
        {"no Refer-To", nullptr, 400},
        {"not a name-addr", "<sip:carol@x", 400},
    };
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = rig.phone->responses("REFER", c.status).size();
        rig.phone->send(referFrom(*rig.phone, call, c.referTo ? c.referTo : ""));
        EXPECT_TRUE(rig.phone->waitFor([&] { return rig.phone->responses("REFER", c.status).size() > before; }));
    }
    // Outside any dialog.
    Confirmed none;
    none.dialog.toTag = "unknown";
    rig.phone->send(referFrom(*rig.phone, none, "<sip:carol@127.0.0.1>"));
    EXPECT_TRUE(rig.phone->response("REFER", 481));
    EXPECT_TRUE(rig.phone->requests("INVITE").empty());
    EXPECT_TRUE(distinct(*rig.phone, "NOTIFY", call.dialog.callId).empty());
}

TEST(Transferee, ReferRefusedByConfiguration) {
    UserAgentConfig config = incomingtest::loopbackConfig();
    config.acceptRefer = false;
    TransferRig rig(config);
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    rig.phone->send(referFrom(*rig.phone, call, "<sip:carol@" + rig.phone->hostPort() + ">"));
    auto refused = rig.phone->response("REFER", 603);
    ASSERT_TRUE(refused);
    EXPECT_EQ(incomingtest::toTag(*refused), call.dialog.toTag);
    EXPECT_TRUE(rig.phone->requests("INVITE").empty());
    EXPECT_EQ(rig.ua.calls().size(), 1u);
}

// A REFER in an early dialog has no established call to move: refused, and
// nothing is called.
TEST(Transferee, ReferInAnEarlyDialogIsRefused) {
    TransferRig rig;
    auto ringing = incomingtest::ring(rig, kOffer);
    ASSERT_NE(ringing.id, -1);
    ASSERT_FALSE(ringing.dialog.toTag.empty());
    Confirmed early;
    early.dialog = ringing.dialog;
    rig.phone->send(referFrom(*rig.phone, early, "<sip:carol@" + rig.phone->hostPort() + ">"));
    EXPECT_TRUE(rig.phone->response("REFER", 603));
    EXPECT_TRUE(rig.events->requested().empty());
    EXPECT_EQ(rig.ua.calls().size(), 1u);
    EXPECT_TRUE(rig.phone->requests("NOTIFY").empty());
    EXPECT_EQ(rig.ua.callInfo(ringing.id)->state, CallState::Incoming);
}

// ---- three of our agents: alice transfers bob to carol ----

struct ThreeAgents {
    transfertest::Agent alice{"alice"};
    transfertest::Agent bob{"bob"};
    transfertest::Agent carol{"carol"};
    int aliceCall = -1;
    int bobCall = -1;

    // Alice's call to bob, who answers it; true once both are connected.
    bool connect() {
        if (!alice.started || !bob.started || !carol.started) return false;
        bob.events->setOnIncoming([this](const CallInfo& info) { bob.ua.answerCall(info.id); });
        aliceCall = alice.ua.makeCall(alice.lineId, bob.uri("bob"));
        const auto in = bob.events->waitIncoming(1, 10s);
        if (aliceCall == -1 || !in) return false;
        bobCall = in->id;
        return alice.events->waitState(aliceCall, CallState::Connected, 10s) &&
               bob.events->waitState(bobCall, CallState::Connected, 10s);
    }
    // The transfer reports alice had of her call, by status.
    std::vector<int> aliceHeard() const {
        std::vector<int> heard;
        for (const auto& status : alice.events->statuses()) heard.push_back(status.status);
        return heard;
    }
    bool aliceHeardFinal(int status) const {
        for (const auto& report : alice.events->statuses()) {
            if (report.callId == aliceCall && report.status == status && report.final) return true;
        }
        return false;
    }
};

// Alice hangs up as soon as bob took her REFER: bob's NOTIFY of how his call
// to carol ended still reaches her after the BYE, and she reports it rather
// than an unknown outcome.
TEST(TransferBetweenAgents, ATransferorThatHangsUpAfterThe202HearsTheOutcomeTable) {
    const int cases[] = {200, 486};
    for (const int carolAnswer : cases) {
        SCOPED_TRACE(carolAnswer);
        ThreeAgents agents;
        ASSERT_TRUE(agents.connect());
        ASSERT_TRUE(agents.alice.ua.transferCall(agents.aliceCall, agents.carol.uri("carol")));
        ASSERT_TRUE(calltest::eventually([&] { return !agents.alice.events->statuses().empty(); }));
        EXPECT_EQ(agents.alice.events->statuses()[0].status, 202);
        ASSERT_TRUE(agents.alice.ua.hangupCall(agents.aliceCall));
        ASSERT_TRUE(agents.alice.events->waitState(agents.aliceCall, CallState::Terminated, 10s));
        ASSERT_TRUE(agents.bob.events->waitState(agents.bobCall, CallState::Terminated, 10s));

        const auto ringing = agents.carol.events->waitIncoming(1, 10s);
        ASSERT_TRUE(ringing);
        if (carolAnswer == 200) {
            ASSERT_TRUE(agents.carol.ua.answerCall(ringing->id));
        } else {
            ASSERT_TRUE(agents.carol.ua.rejectCall(ringing->id, carolAnswer));
        }
        EXPECT_TRUE(calltest::eventually([&] { return agents.aliceHeardFinal(carolAnswer); }, 15s))
            << testing::PrintToString(agents.aliceHeard());
        EXPECT_FALSE(agents.aliceHeardFinal(0));
    }
}

// After a first transfer failed (carol busy), alice transfers bob again in
// the same dialog: each REFER's outcome is reported once, the second's
// success ends her call.
TEST(TransferBetweenAgents, ASecondTransferInTheDialogReportsItsOwnOutcome) {
    ThreeAgents agents;
    ASSERT_TRUE(agents.connect());
    ASSERT_TRUE(agents.alice.ua.transferCall(agents.aliceCall, agents.carol.uri("carol")));
    const auto first = agents.carol.events->waitIncoming(1, 10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(agents.carol.ua.rejectCall(first->id, 486));
    ASSERT_TRUE(calltest::eventually([&] { return agents.aliceHeardFinal(486); }, 10s))
        << testing::PrintToString(agents.aliceHeard());
    EXPECT_EQ(agents.alice.ua.callInfo(agents.aliceCall)->state, CallState::Connected);

    const size_t before = agents.alice.events->statuses().size();
    ASSERT_TRUE(agents.alice.ua.transferCall(agents.aliceCall, agents.carol.uri("carol")));
    const auto second = agents.carol.events->waitIncoming(2, 10s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(agents.carol.ua.answerCall(second->id));
    ASSERT_TRUE(calltest::eventually([&] { return agents.aliceHeardFinal(200); }, 10s))
        << testing::PrintToString(agents.aliceHeard());
    EXPECT_TRUE(agents.alice.events->waitState(agents.aliceCall, CallState::Terminated, 10s));
    std::vector<int> finals;
    const auto statuses = agents.alice.events->statuses();
    for (size_t i = before; i < statuses.size(); ++i) {
        if (statuses[i].final) finals.push_back(statuses[i].status);
    }
    EXPECT_EQ(finals, std::vector<int>{200});
    EXPECT_EQ(statuses[before].status, 202);
}

}  // namespace transfer_test
}  // namespace
}  // namespace qvsip
