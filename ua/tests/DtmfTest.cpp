// DTMF of a call: the checks before sending, INFO digits one at a time with
// refusals and silence told, INFO bodies received, and digits crossing
// between two of our agents as RFC 4733 events and as in-band tones.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"

namespace qvsip {
namespace {
namespace dtmf_test {

using namespace std::chrono_literals;
using transfertest::answer;
using transfertest::Confirmed;
using transfertest::confirmedCall;
using transfertest::distinct;
using transfertest::TransferRig;

const std::string kOffer = calltest::fixtureText("offer-g711.sdp");
const std::string kOfferWithoutEvents =
    "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// The same offer with its media at that port.
std::string offerWithoutEventsAt(uint16_t port) {
    std::string offer = kOfferWithoutEvents;
    offer.replace(offer.find("40000"), 5, std::to_string(port));
    return offer;
}

size_t queued(TransferRig& rig, int id) {
    return rig.onLoop([&](UserAgent::Impl& core) {
        const auto* call = core.findCall(id);
        return call ? call->infoDigits.size() : size_t{999};
    });
}

TEST(DtmfSend, RefusedBeforeAnythingIsSent) {
    TransferRig rig;
    auto ringing = incomingtest::ring(rig, kOffer);
    ASSERT_NE(ringing.id, -1);
    EXPECT_FALSE(rig.ua.sendDtmf(ringing.id, "1", DtmfMethod::SipInfo));
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    EXPECT_FALSE(rig.ua.sendDtmf(call.id, "", DtmfMethod::SipInfo));
    EXPECT_FALSE(rig.ua.sendDtmf(call.id, "1x", DtmfMethod::SipInfo));
    EXPECT_FALSE(rig.ua.sendDtmf(call.id, "1x", DtmfMethod::Auto));
    EXPECT_FALSE(rig.ua.sendDtmf(999, "1", DtmfMethod::SipInfo));
    EXPECT_EQ(queued(rig, call.id), 0u);
    EXPECT_TRUE(rig.phone->requests("INFO").empty());
    // The peer offered telephone-event: Auto and Rfc4733 go into the media.
    EXPECT_TRUE(rig.ua.sendDtmf(call.id, "1", DtmfMethod::Auto));
    EXPECT_TRUE(rig.ua.sendDtmf(call.id, "aB!", DtmfMethod::Rfc4733));
    EXPECT_EQ(queued(rig, call.id), 0u);
    EXPECT_TRUE(rig.phone->requests("INFO").empty());
}

TEST(DtmfSend, WithoutTelephoneEventsAutoSendsInfoOneAtATime) {
    calltest::LogCapture log;
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOfferWithoutEvents);
    ASSERT_NE(call.id, -1);
    EXPECT_FALSE(rig.ua.sendDtmf(call.id, "1", DtmfMethod::Rfc4733));
    ASSERT_TRUE(rig.ua.sendDtmf(call.id, "1a#", DtmfMethod::Auto));

    auto infos = [&](size_t n) {
        rig.phone->waitFor([&] { return distinct(*rig.phone, "INFO").size() >= n; });
        return distinct(*rig.phone, "INFO");
    };
    auto first = infos(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].contentType(), "application/dtmf-relay");
    EXPECT_EQ(first[0].body, "Signal=1\r\nDuration=160\r\n");
    EXPECT_EQ(first[0].callId(), call.dialog.callId);
    // The others wait for its final response.
    EXPECT_EQ(queued(rig, call.id), 2u);
    answer(*rig.phone, first[0], 200, call.dialog.fromTag);

    auto second = infos(2);
    ASSERT_EQ(second.size(), 2u);
    // Letters go in upper case: some receivers read "a" as no digit.
    EXPECT_EQ(second[1].body, "Signal=A\r\nDuration=160\r\n");
    EXPECT_GT(second[1].cseq()->number, second[0].cseq()->number);
    // Refused: told, not repeated, and the next digit follows.
    answer(*rig.phone, second[1], 486, call.dialog.fromTag);
    auto third = infos(3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[2].body, "Signal=#\r\nDuration=160\r\n");
    EXPECT_TRUE(log.contains("DTMF digit A sent by INFO was refused (486)"));
    // Never answered: told once the transaction gives up (64 x T1).
    EXPECT_TRUE(calltest::eventually([&] { return log.contains("DTMF digit # sent by INFO got no response"); }, 10s));
    EXPECT_TRUE(calltest::eventually([&] {
        return rig.onLoop([&](UserAgent::Impl& core) { return !core.findCall(call.id)->infoInFlight; });
    }));
    EXPECT_EQ(distinct(*rig.phone, "INFO").size(), 3u);
}

// RFC 3261 section 20.5: with the automatic choice and no telephone-event,
// a peer whose Allow leaves INFO out (in its INVITE, or in a later request
// of the dialog) gets the digits as tones in the stream, which its end
// hears; one without Allow or listing INFO gets INFO, and so does a peer
// when INFO was asked for by name.
TEST(DtmfSend, AutoSendsTonesToAPeerWhoseAllowLacksInfoTable) {
    struct Case {
        const char* name;
        const char* inviteAllow;  // null: none
        const char* laterAllow;   // of an in-dialog MESSAGE; null: none sent
        DtmfMethod method;
        bool tones;
    };
    const Case cases[] = {
        {"INVITE's Allow without INFO", "INVITE, ACK, BYE, CANCEL, OPTIONS", nullptr, DtmfMethod::Auto, true},
        {"no Allow", nullptr, nullptr, DtmfMethod::Auto, false},
        {"INVITE's Allow with INFO", "INVITE, ACK, BYE, info", nullptr, DtmfMethod::Auto, false},
        {"a later Allow without INFO", "INVITE, ACK, BYE, INFO", "INVITE, ACK, BYE, MESSAGE", DtmfMethod::Auto, true},
        {"a later Allow with INFO", "INVITE, ACK, BYE", "INVITE, ACK, BYE, MESSAGE, INFO", DtmfMethod::Auto, false},
        {"INFO asked for", "INVITE, ACK, BYE", nullptr, DtmfMethod::SipInfo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        transfertest::ToneEar ear;
        ASSERT_TRUE(ear.open());
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.inviteAllow) headers.emplace_back("Allow", c.inviteAllow);
        Confirmed call = confirmedCall(rig, offerWithoutEventsAt(ear.port()), headers);
        ASSERT_NE(call.id, -1);
        if (c.laterAllow) {
            SipMessage message = rig.phone->newRequest("MESSAGE", call.dialog, ++call.dialog.cseq);
            message.addHeader("Allow", c.laterAllow);
            message.setBody("hello", "text/plain");
            rig.phone->send(message);
            ASSERT_TRUE(rig.phone->response("MESSAGE", 200));
        }
        const auto media = rig.ua.callMedia(call.id);
        ASSERT_NE(media, nullptr);
        ASSERT_TRUE(rig.ua.sendDtmf(call.id, "1#5", c.method));
        if (c.tones) {
            EXPECT_TRUE(transfertest::sendSilenceUntil(*media, [&] { return ear.heard() == "1#5"; }))
                << ear.heard() << " in " << ear.samples() << " samples";
            EXPECT_TRUE(rig.phone->requests("INFO").empty());
            continue;
        }
        const auto info = rig.phone->request("INFO");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->body, "Signal=1\r\nDuration=160\r\n");
        // Nothing goes as tones meanwhile.
        EXPECT_FALSE(transfertest::sendSilenceUntil(*media, [&] { return !ear.heard().empty(); }, 600ms));
        EXPECT_GT(ear.samples(), 0u);
    }
}

// A 405 or 501 to an INFO of the automatic choice says the peer takes none:
// that digit and those queued behind it go as tones, in their order, and
// so do later ones; no INFO follows. Another refusal (486) loses its digit
// only, and INFO goes on.
TEST(DtmfSend, InfoRefusedAsUnknownTurnsTheDigitsToTonesTable) {
    struct Case {
        int status;
        bool tones;
    };
    const Case cases[] = {{405, true}, {501, true}, {486, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TransferRig rig;
        transfertest::ToneEar ear;
        ASSERT_TRUE(ear.open());
        Confirmed call = confirmedCall(rig, offerWithoutEventsAt(ear.port()));
        ASSERT_NE(call.id, -1);
        const auto media = rig.ua.callMedia(call.id);
        ASSERT_NE(media, nullptr);
        ASSERT_TRUE(rig.ua.sendDtmf(call.id, "47", DtmfMethod::Auto));
        const auto first = rig.phone->request("INFO");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "Signal=4\r\nDuration=160\r\n");
        answer(*rig.phone, *first, c.status, call.dialog.fromTag);
        if (!c.tones) {
            ASSERT_TRUE(rig.phone->waitFor([&] { return distinct(*rig.phone, "INFO").size() == 2; }));
            EXPECT_EQ(distinct(*rig.phone, "INFO")[1].body, "Signal=7\r\nDuration=160\r\n");
            continue;
        }
        ASSERT_TRUE(calltest::eventually([&] {
            return rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(call.id)->infoRefused; });
        }));
        ASSERT_TRUE(rig.ua.sendDtmf(call.id, "9", DtmfMethod::Auto));
        EXPECT_TRUE(transfertest::sendSilenceUntil(*media, [&] { return ear.heard() == "479"; }))
            << ear.heard() << " in " << ear.samples() << " samples";
        EXPECT_EQ(distinct(*rig.phone, "INFO").size(), 1u);
        EXPECT_EQ(queued(rig, call.id), 0u);
    }
}

TEST(DtmfReceive, InfoBodiesTable) {
    struct Case {
        const char* name;
        const char* type;  // null: no body
        const char* body;
        char digit;  // '\0': no report
        int durationMs;
        // A body of a type INFO does not carry is refused with what it takes
        // (RFC 3261 section 8.2.3).
        int status = 200;
    };
    const Case cases[] = {
        {"relay with duration", "application/dtmf-relay", "Signal=5\r\nDuration=250\r\n", '5', 250},
        {"relay without duration", "application/dtmf-relay", "Signal=5\r\n", '5', 160},
        {"relay lower case", "application/dtmf-relay", "signal = a \r\n", 'A', 160},
        {"relay last signal, bad duration", "application/dtmf-relay", "Signal=1\nSignal=9\nDuration=1\nDuration=x\n",
         '9', 160},
        {"relay huge duration", "application/dtmf-relay", "Signal=2\r\nDuration=99999999999\r\n", '2', 160},
        {"relay no digit", "application/dtmf-relay", "Signal=x\r\n", '\0', 0},
        // The event codes some gateways write for * and # and the letters.
        {"relay event code of *", "application/dtmf-relay", "Signal=10\r\nDuration=100\r\n", '*', 100},
        {"relay event code of #", "application/dtmf-relay", "Signal= 11\r\n", '#', 160},
        {"relay event code of D", "application/dtmf-relay", "Signal=15\r\n", 'D', 160},
        {"relay empty", "application/dtmf-relay", "", '\0', 0},
        {"dtmf event 11", "application/dtmf", "11", '#', 160},
        {"dtmf event 16", "application/dtmf", "16", 'F', 160},
        {"dtmf event 7", "application/dtmf", " 7\r\n", '7', 160},
        {"dtmf text", "application/dtmf", "*", '*', 160},
        {"dtmf out of range", "application/dtmf", "17", '1', 160},
        {"plain text", "text/plain", "Signal=5", '\0', 0, 415},
        {"no body", nullptr, "", '\0', 0},
    };
    TransferRig rig;
    Confirmed call = confirmedCall(rig, kOffer);
    ASSERT_NE(call.id, -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t answered = rig.phone->responses("INFO", c.status).size();
        const size_t reported = rig.events->digits().size();
        SipMessage info = rig.phone->newRequest("INFO", call.dialog, ++call.dialog.cseq);
        if (c.type) info.setBody(c.body, c.type);
        rig.phone->send(info);
        ASSERT_TRUE(rig.phone->waitFor([&] { return rig.phone->responses("INFO", c.status).size() > answered; }));
        EXPECT_EQ(incomingtest::toTag(rig.phone->responses("INFO", c.status).back().message), call.dialog.toTag);
        // The report, if any, is made on the loop before the next request.
        rig.onLoop([](UserAgent::Impl&) { return 0; });
        const auto digits = rig.events->digits();
        if (c.digit == '\0') {
            EXPECT_EQ(digits.size(), reported);
            continue;
        }
        ASSERT_EQ(digits.size(), reported + 1);
        EXPECT_EQ(digits.back().callId, call.id);
        EXPECT_EQ(digits.back().digit, c.digit);
        EXPECT_EQ(digits.back().durationMs, c.durationMs);
    }
    // Outside any dialog.
    auto none = call.dialog;
    none.toTag = "unknown";
    SipMessage stray = rig.phone->newRequest("INFO", none, 1);
    stray.setBody("Signal=1\r\n", "application/dtmf-relay");
    rig.phone->send(stray);
    EXPECT_TRUE(rig.phone->response("INFO", 481));
}

// ---- two of our agents ----

using Phone = transfertest::Agent;

// Both sides' audio moved in 20 ms steps of silence until the condition
// holds or the bound passes: tones replace the silence sent, and the far
// side's detector hears what it plays. Each side reads a step's time once its
// packet of that step arrived (or a short wait ended): in media time, so a
// late thread on a loaded machine does not play a hole into a tone.
bool pumpUntil(MediaSession& a, MediaSession& b, const std::function<bool()>& done,
               std::chrono::milliseconds bound = 10s) {
    std::vector<int16_t> silence(80, 0), out(80);
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        const uint64_t aBefore = a.rtpSession().stats().packetsReceived;
        const uint64_t bBefore = b.rtpSession().stats().packetsReceived;
        for (int half = 0; half < 2; ++half) {
            for (MediaSession* m : {&a, &b}) m->writeAudio(silence.data(), silence.size());
        }
        const auto arrived = std::chrono::steady_clock::now() + 500ms;
        while ((a.rtpSession().stats().packetsReceived == aBefore ||
                b.rtpSession().stats().packetsReceived == bBefore) &&
               std::chrono::steady_clock::now() < arrived)
            std::this_thread::sleep_for(1ms);
        for (int half = 0; half < 2; ++half) {
            for (MediaSession* m : {&a, &b}) m->readAudio(out.data(), out.size());
        }
    }
    return done();
}

TEST(DtmfBetweenAgents, EventsAndTonesAreReportedByTheFarSide) {
    struct Case {
        const char* name;
        DtmfMethod method;
        int inbandDetection;
    };
    const Case cases[] = {
        {"RFC 4733 events", DtmfMethod::Auto, 1},
        {"in-band tones", DtmfMethod::InBand, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone alice("alice", Phone::config(c.inbandDetection));
        Phone bob("bob", Phone::config(c.inbandDetection));
        ASSERT_TRUE(alice.started && bob.started);
        bob.events->setOnIncoming([&](const CallInfo& info) { bob.ua.answerCall(info.id); });
        const int out = alice.ua.makeCall(alice.lineId, bob.uri("bob"));
        ASSERT_NE(out, -1);
        auto in = bob.events->waitIncoming(1, 10s);
        ASSERT_TRUE(in);
        ASSERT_TRUE(alice.events->waitState(out, CallState::Connected, 10s));
        ASSERT_TRUE(bob.events->waitState(in->id, CallState::Connected, 10s));
        const auto aliceMedia = alice.ua.callMedia(out);
        const auto bobMedia = bob.ua.callMedia(in->id);
        ASSERT_TRUE(aliceMedia && bobMedia);
        if (c.method == DtmfMethod::Auto) {
            ASSERT_GE(aliceMedia->telephoneEventPayloadType(), 0);
        }

        ASSERT_TRUE(alice.ua.sendDtmf(out, "159", c.method));
        EXPECT_TRUE(pumpUntil(*aliceMedia, *bobMedia, [&] { return bob.events->digitText() == "159"; }))
            << bob.events->digitText();
        ASSERT_TRUE(bob.ua.sendDtmf(in->id, "*0#", c.method));
        EXPECT_TRUE(pumpUntil(*aliceMedia, *bobMedia, [&] { return alice.events->digitText() == "*0#"; }))
            << alice.events->digitText();
        for (const auto& d : bob.events->digits()) {
            EXPECT_EQ(d.callId, in->id);
            EXPECT_GE(d.durationMs, 40);
            EXPECT_LE(d.durationMs, 200);
        }
    }
}

}  // namespace dtmf_test
}  // namespace
}  // namespace qvsip
