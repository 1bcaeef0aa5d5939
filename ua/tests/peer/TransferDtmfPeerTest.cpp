// Transfer and DTMF against sipp with scenarios of our own: REFER in both
// roles with the sipfrag NOTIFYs 100, 200 and 503 (also after the BYE of
// either side), two REFERs in one dialog, INFO digits with
// application/dtmf-relay both ways, and digits as tones to an IVR that
// takes no INFO.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SippPeer.h"
#include "TransferTestSupport.h"
#include "foundation/tests/PeerProcess.h"

namespace qvsip {
namespace {
namespace transfer_dtmf_peer_test {

using namespace std::chrono_literals;
using transfertest::TransferRig;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// A T1 above the 300 ms a transfer target waits before it answers, so no
// INVITE is repeated toward a sipp that is still pausing.
UserAgentConfig peerConfig() { return test::withTimers(incomingtest::loopbackConfig(), 500ms, 4000ms); }

// One sipp run of one call on free ports of this file's own range
// (25300-25399): SIP on one, media on the next, and sipp's video echo two
// above the media port.
test::SippPeer startSipp(const std::string& file, const std::string& remote = {},
                         std::vector<std::string> extra = {}) {
    const uint16_t port = test::freePortsIn(25300, 25400, 3);
    return test::SippPeer("velmora-sipp-xfer", {.scenario = file,
                                                .port = port,
                                                .mediaPort = static_cast<uint16_t>(port + 1),
                                                .remote = remote,
                                                .extra = std::move(extra)});
}

class SippTransferDtmf : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    }
};

// sipp calls us and transfers us to a second sipp: our NOTIFYs carry 100 and
// then the target's answer, 200 or 503.
TEST_F(SippTransferDtmf, ReferInPlacesTheCallAndNotifiesItsOutcome) {
    struct Case {
        const char* caller;
        const char* target;
        bool answered;
    };
    const Case cases[] = {
        {"refer_in_answered_uac.xml", "refer_target_answer_uas.xml", true},
        {"refer_in_refused_uac.xml", "refer_target_unavailable_uas.xml", false},
        // The transferor hangs up right after our 202 and still hears the
        // outcome (which the scenario checks).
        {"refer_in_bye_first_uac.xml", "refer_target_answer_uas.xml", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller);
        TransferRig rig(peerConfig());
        ASSERT_TRUE(rig.started);
        rig.events->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });
        auto target = startSipp(c.target);
        ASSERT_TRUE(target.listening()) << target.output();
        const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
        auto caller = startSipp(c.caller, "127.0.0.1:" + std::to_string(ours.port()),
                                {"-key", "target_port", std::to_string(target.port())});
        EXPECT_EQ(caller.wait(kBound), 0) << caller.output();

        ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 1; }, kBound));
        const auto requested = rig.events->requested()[0];
        EXPECT_EQ(requested.referTo, "sip:carol@" + target.hostPort());
        auto transferred = rig.events->waitState(requested.callId, CallState::Terminated, kBound);
        ASSERT_TRUE(transferred);
        EXPECT_EQ(transferred->reason, "Remote hangup");
        if (c.answered) {
            ASSERT_TRUE(rig.events->waitState(requested.newCallId, CallState::Connected, kBound));
            EXPECT_TRUE(rig.ua.hangupCall(requested.newCallId));
        }
        auto ended = rig.events->waitState(requested.newCallId, CallState::Terminated, kBound);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, c.answered ? 200 : 503);
        EXPECT_EQ(target.wait(kBound), 0) << target.output();
    }
}

// sipp transfers us to a target that refuses, then in the same dialog to
// one that answers: the NOTIFYs of the second REFER name it by id (which
// the scenario checks).
TEST_F(SippTransferDtmf, ASecondReferInTheDialogIsNotifiedById) {
    TransferRig rig(peerConfig());
    ASSERT_TRUE(rig.started);
    rig.events->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });
    auto refusing = startSipp("refer_target_unavailable_uas.xml");
    ASSERT_TRUE(refusing.listening()) << refusing.output();
    auto answering = startSipp("refer_target_answer_uas.xml");
    ASSERT_TRUE(answering.listening()) << answering.output();
    const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
    auto caller = startSipp("refer_in_twice_uac.xml", "127.0.0.1:" + std::to_string(ours.port()),
                            {"-key", "target_port", std::to_string(refusing.port()), "-key", "target2_port",
                             std::to_string(answering.port())});
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->requested().size() == 2; }, kBound))
        << caller.output();
    const int answered = rig.events->requested()[1].newCallId;
    ASSERT_TRUE(rig.events->waitState(answered, CallState::Connected, kBound));
    EXPECT_EQ(caller.wait(kBound), 0) << caller.output();
    EXPECT_TRUE(rig.ua.hangupCall(answered));
    EXPECT_TRUE(rig.events->waitState(answered, CallState::Terminated, kBound));
    EXPECT_EQ(refusing.wait(kBound), 0) << refusing.output();
    EXPECT_EQ(answering.wait(kBound), 0) << answering.output();
}

// We transfer sipp: its 202 and NOTIFYs reach the listener, and a final 200
// ends our call with BYE while a final 503 leaves it up. A sipp that hangs
// up before its final NOTIFY still has that NOTIFY answered 200 (which the
// scenario checks) and reported: the subscription outlives the call.
TEST_F(SippTransferDtmf, ReferOutReportsProgressAndEndsOnSuccess) {
    struct Case {
        const char* file;
        int finalStatus;
        const char* endReason;
    };
    const Case cases[] = {
        {"refer_out_success_uas.xml", 200, "BYE completed"},
        {"refer_out_failure_uas.xml", 503, "BYE completed"},
        {"refer_out_bye_first_uas.xml", 200, "Remote hangup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto sipp = startSipp(c.file);
        ASSERT_TRUE(sipp.listening()) << sipp.output();
        TransferRig rig(peerConfig());
        ASSERT_TRUE(rig.started);
        const int id = rig.ua.makeCall(1, "sip:bob@" + sipp.hostPort());
        ASSERT_NE(id, -1);
        ASSERT_TRUE(rig.events->waitState(id, CallState::Connected, kBound)) << sipp.output();
        ASSERT_TRUE(rig.ua.transferCall(id, "carol"));
        ASSERT_TRUE(calltest::eventually([&] { return rig.events->statuses().size() == 3; }, kBound))
            << sipp.output();
        const auto statuses = rig.events->statuses();
        EXPECT_EQ(statuses[0].status, 202);
        EXPECT_FALSE(statuses[0].final);
        EXPECT_EQ(statuses[1].status, 100);
        EXPECT_FALSE(statuses[1].final);
        EXPECT_EQ(statuses[2].callId, id);
        EXPECT_EQ(statuses[2].status, c.finalStatus);
        EXPECT_TRUE(statuses[2].final);
        if (c.finalStatus != 200) {
            EXPECT_EQ(rig.ua.callInfo(id)->state, CallState::Connected);
            EXPECT_TRUE(rig.ua.hangupCall(id));
        }
        const auto ended = rig.events->waitState(id, CallState::Terminated, kBound);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->reason, c.endReason);
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    }
}

TEST_F(SippTransferDtmf, InfoDigitsBothWays) {
    TransferRig rig(peerConfig());
    ASSERT_TRUE(rig.started);
    rig.events->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });
    const SocketAddress ours = rig.ua.localAddress(TransportKind::UDP);
    auto sipp = startSipp("info_dtmf_uac.xml", "127.0.0.1:" + std::to_string(ours.port()));
    ASSERT_TRUE(calltest::eventually([&] { return rig.events->digits().size() == 1; }, kBound))
        << sipp.output();
    const auto digit = rig.events->digits()[0];
    EXPECT_EQ(digit.digit, '5');
    EXPECT_EQ(digit.durationMs, 250);
    EXPECT_TRUE(rig.ua.sendDtmf(digit.callId, "7", DtmfMethod::SipInfo));
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
    EXPECT_TRUE(rig.events->waitState(digit.callId, CallState::Terminated, kBound));
}

// An IVR on G.711 without telephone-event that takes no INFO, as its Allow
// says or its 405 to the first INFO: the digits reach its audio as tones,
// which the DTMF detector hears in what arrived at its media port (the
// scenarios fail on any INFO beyond the one refused).
TEST_F(SippTransferDtmf, DigitsReachAnIvrThatTakesNoInfoAsTones) {
    const char* const scenarios[] = {"call_out_ivr_no_info_uas.xml", "call_out_ivr_info_405_uas.xml"};
    for (const char* scenario : scenarios) {
        SCOPED_TRACE(scenario);
        transfertest::ToneEar ear;
        ASSERT_TRUE(ear.open());
        auto ivr = startSipp(scenario, {}, {"-set", "earPort", std::to_string(ear.port())});
        ASSERT_TRUE(ivr.listening()) << ivr.output();
        TransferRig rig(peerConfig());
        ASSERT_TRUE(rig.started);
        const int id = rig.ua.makeCall(1, "sip:ivr@" + ivr.hostPort());
        ASSERT_NE(id, -1);
        ASSERT_TRUE(rig.events->waitState(id, CallState::Connected, kBound)) << ivr.output();
        const auto media = rig.ua.callMedia(id);
        ASSERT_NE(media, nullptr);
        EXPECT_LT(media->telephoneEventPayloadType(), 0);
        ASSERT_TRUE(rig.ua.sendDtmf(id, "2580#", DtmfMethod::Auto));
        EXPECT_TRUE(transfertest::sendSilenceUntil(*media, [&] { return ear.heard() == "2580#"; }, kBound))
            << ear.heard() << " in " << ear.samples() << " samples";
        EXPECT_TRUE(rig.ua.hangupCall(id));
        EXPECT_TRUE(rig.events->waitState(id, CallState::Terminated, kBound));
        EXPECT_EQ(ivr.wait(kBound), 0) << ivr.output();
    }
}

}  // namespace transfer_dtmf_peer_test
}  // namespace
}  // namespace qvsip
