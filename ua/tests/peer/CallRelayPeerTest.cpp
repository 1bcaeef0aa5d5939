// Our outgoing call through a sipp media relay whose 183 and 200 carry
// different To tags while one RTP stream (sipp's rtp_stream, one SSRC) flows
// from its one media address: the far end's audio plays on after the answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "OutgoingTestSupport.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"
#include "media/G711Codec.h"
#include "media/MediaSession.h"
#include "sip/tests/TransportTestSupport.h"

namespace qvsip {
namespace {
namespace call_relay_peer_test {

using namespace std::chrono_literals;
using outtest::Caller;

// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
constexpr size_t kBlock = 160;  // 20 ms at 8000 Hz, the stream's packet time

UserAgentConfig peerConfig() { return test::withTimers(outtest::callConfig(), 150ms, 1200ms); }

// One second of a 400 Hz tone as raw PCMU, which sipp's rtp_stream loops.
void writeRelayStream(const std::string& path) {
    std::string bytes(8000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const double sample = 8000 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(i) / 8000);
        bytes[i] = static_cast<char>(linearToUlaw(static_cast<int16_t>(sample)));
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// The playout side of the call, as a sound device drives it but paced by the
// stream: one block per packet the session received, so it never runs ahead
// of what arrived. Counts the samples decoded from received packets.
struct Playout {
    std::shared_ptr<MediaSession> media;
    uint64_t blocksRead = 0;
    size_t decoded = 0;

    void follow() {
        std::vector<int16_t> block(kBlock);
        const uint64_t received = media->rtpSession().stats().packetsReceived;
        for (; blocksRead < received; ++blocksRead) decoded += media->readAudio(block.data(), block.size());
    }
};

TEST(SippRelay, AnswerInAnotherDialogPlaysTheRelaysStreamOn) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    test::PeerProcess sipp("velmora-sipp-relay");
    writeRelayStream(sipp.folder() + "/relay.ulaw");
    const test::SippRun run{.scenario = "call_out_relay_retag_uas.xml",
                            .port = test::freeLoopbackPort(),
                            .mediaPort = test::sippMediaPort()};
    ASSERT_TRUE(sipp.start(test::kSipp, test::sippArguments(run)));
    ASSERT_TRUE(test::waitUntil([&] { return test::udpPortListed(run.port); }, 10000ms)) << sipp.output();

    Caller caller("127.0.0.1:" + std::to_string(run.port), peerConfig());
    ASSERT_TRUE(caller.ready);
    const int id = caller.ua.makeCall(1, "bob");
    ASSERT_TRUE(caller.waitState(id, CallState::Ringing, kBound)) << sipp.output();

    // Early media until the relay's 200 arrives.
    Playout playout;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            if (!playout.media) playout.media = caller.ua.callMedia(id);
            if (playout.media) playout.follow();
            return caller.ua.callInfo(id).value_or(CallInfo{}).state == CallState::Connected;
        },
        kBound))
        << sipp.output();
    ASSERT_NE(playout.media, nullptr);
    ASSERT_EQ(caller.ua.callMedia(id), playout.media);
    const RtpStats atAnswer = playout.media->rtpSession().stats();
    ASSERT_GT(atAnswer.packetsReceived, 0u) << "the relay's early media never arrived";
    EXPECT_EQ(caller.onCall(id, [](auto* call) { return call->remoteTag; }), "relayB");

    // The same stream plays on in the answered call: far more than what the
    // jitter buffer held at the answer.
    const size_t decodedEarly = playout.decoded;
    const bool played = test::waitUntil(
        [&] {
            playout.follow();
            return playout.decoded - decodedEarly >= 25 * kBlock;
        },
        kBound);
    const RtpStats after = playout.media->rtpSession().stats();
    EXPECT_TRUE(played) << "decoded after the answer: " << playout.decoded - decodedEarly
                        << ", dropped: " << after.packetsDropped - atAnswer.packetsDropped;
    EXPECT_EQ(after.remoteSsrc, atAnswer.remoteSsrc);
    EXPECT_EQ(playout.media->rtpSession().remoteAddress(), SocketAddress::parse("127.0.0.1", run.mediaPort));

    EXPECT_TRUE(caller.ua.hangupCall(id));
    ASSERT_TRUE(caller.waitState(id, CallState::Terminated, kBound));
    EXPECT_EQ(caller.last(id, CallState::Terminated).statusCode, 200);
    EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output();
}

}  // namespace call_relay_peer_test
}  // namespace
}  // namespace qvsip
