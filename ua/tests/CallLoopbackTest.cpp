// Two of our user agents call each other over loopback: INVITE, answer, ACK
// and BYE on the wire, with SRTP and ICE, and a tone crossing each way
// through the media sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "IncomingTestSupport.h"
#include "media/MediaSession.h"
#include "media/tests/PlayoutJudge.h"

namespace qvsip {
namespace {
namespace call_loopback_test {

using namespace std::chrono_literals;

// One of the two phones: a started user agent with line "alice" or "bob".
struct Phone {
    Phone(const std::string& user, int srtpMode, bool ice) : ua(config(srtpMode, ice)) {
        ua.setListener(listener);
        started = ua.start();
        lineId = incomingtest::addPlainLine(ua, user);
    }
    static UserAgentConfig config(int srtpMode, bool ice) {
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.srtpMode = srtpMode;
        config.iceEnabled = ice;
        return config;
    }
    std::string uri(const std::string& user) const {
        return "sip:" + user + "@127.0.0.1:" + std::to_string(ua.localAddress(TransportKind::UDP).port());
    }

    UserAgent ua;
    std::shared_ptr<incomingtest::CallListener> listener = std::make_shared<incomingtest::CallListener>();
    int lineId = -1;
    bool started = false;
};

// What one side played, 10 ms at a time, with the blocks its media session
// excuses as starved.
struct Heard {
    std::vector<int16_t> played;
    test::ExcusedBlocks excused;

    void add(const std::vector<int16_t>& block, const MediaSession& media) {
        played.insert(played.end(), block.begin(), block.end());
        excused.add(&media, media.playoutCounts());
    }
};

struct LoopbackCallCase {
    const char* name;
    int srtpMode;
    bool ice;
};

TEST(CallLoopback, TwoAgentsCallEachOtherAndHearEachOther) {
    const LoopbackCallCase cases[] = {
        {"RTP", 0, false},
        {"SRTP and ICE", 2, true},
        {"SRTP offered and ICE", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone alice("alice", c.srtpMode, c.ice);
        Phone bob("bob", c.srtpMode, c.ice);
        ASSERT_TRUE(alice.started && bob.started);
        bob.listener->setOnIncoming([&](const CallInfo& info) { bob.ua.answerCall(info.id); });

        const int outgoing = alice.ua.makeCall(alice.lineId, bob.uri("bob"));
        ASSERT_NE(outgoing, -1);
        auto incoming = bob.listener->waitIncoming(1, 10s);
        ASSERT_TRUE(incoming);
        ASSERT_TRUE(alice.listener->waitState(outgoing, CallState::Connected, 10s));
        ASSERT_TRUE(bob.listener->waitState(incoming->id, CallState::Connected, 10s));
        EXPECT_EQ(incoming->remoteUri.rfind("sip:alice@", 0), 0u) << incoming->remoteUri;

        const auto aliceMedia = alice.ua.callMedia(outgoing);
        const auto bobMedia = bob.ua.callMedia(incoming->id);
        ASSERT_TRUE(aliceMedia && bobMedia);
        for (auto [phone, id] : {std::pair{&alice, outgoing}, std::pair{&bob, incoming->id}}) {
            ASSERT_TRUE(calltest::eventually(
                [&, phone = phone, id = id] {
                    const auto info = phone->ua.callInfo(id);
                    return info && info->srtp == (c.srtpMode != 0) && info->ice == c.ice &&
                           (!c.ice || info->iceState == IceState::Connected || info->iceState == IceState::Completed);
                },
                10s));
            EXPECT_EQ(phone->ua.callInfo(id)->codec, "PCMU");
        }

        // 1000 Hz from alice, 440 Hz from bob, 10 ms at a time, for three
        // seconds at least. From the first second on every block each side
        // played is judged: the far end's tone at its level, unbroken, but for
        // the blocks its media session reports as starved. A wrong codec, key
        // or port gives noise, silence or the other tone.
        Heard heardByBob, heardByAlice;
        std::vector<int16_t> block(80), out(80);
        auto next = std::chrono::steady_clock::now();
        constexpr size_t kSettleBlocks = 100, kBlocks = 300, kLimit = 1000;
        const auto judged = [&](const Heard& heard) {
            const size_t end = heard.excused.size();
            return end - kSettleBlocks - test::countExcused(heard.excused.flags(), kSettleBlocks, end);
        };
        uint32_t n = 0;
        for (; n < kLimit * 80; n += 80) {
            // A loaded machine may starve playout for long: play on until
            // both sides have enough blocks to judge.
            if (n >= kBlocks * 80 && judged(heardByBob) >= test::kJudgedToneBlocks &&
                judged(heardByAlice) >= test::kJudgedToneBlocks)
                break;
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * (n + i) / 8000));
            }
            aliceMedia->writeAudio(block.data(), block.size());
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (n + i) / 8000));
            }
            bobMedia->writeAudio(block.data(), block.size());
            bobMedia->readAudio(out.data(), out.size());
            heardByBob.add(out, *bobMedia);
            aliceMedia->readAudio(out.data(), out.size());
            heardByAlice.add(out, *aliceMedia);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        // 8000 peak; G.711 keeps it within a decibel.
        EXPECT_EQ(test::judgeTone(heardByBob.played, heardByBob.excused.flags(), kSettleBlocks, n / 80, 1000,
                                  8000 / 32768.0),
                  "")
            << "at bob";
        EXPECT_EQ(test::judgeTone(heardByAlice.played, heardByAlice.excused.flags(), kSettleBlocks, n / 80, 440,
                                  8000 / 32768.0),
                  "")
            << "at alice";

        ASSERT_TRUE(alice.ua.hangupCall(outgoing));
        auto aliceEnd = alice.listener->waitState(outgoing, CallState::Terminated, 10s);
        auto bobEnd = bob.listener->waitState(incoming->id, CallState::Terminated, 10s);
        ASSERT_TRUE(aliceEnd && bobEnd);
        EXPECT_EQ(aliceEnd->status, 200);
        EXPECT_EQ(aliceEnd->reason, "BYE completed");
        EXPECT_EQ(bobEnd->status, 200);
        EXPECT_EQ(bobEnd->reason, "Remote hangup");
        EXPECT_FALSE(aliceMedia->isStarted());
        EXPECT_FALSE(bobMedia->isStarted());
    }
}

}  // namespace call_loopback_test
}  // namespace
}  // namespace qvsip
