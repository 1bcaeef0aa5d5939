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

namespace qvsip {
namespace {
namespace call_loopback_test {

using namespace std::chrono_literals;

// One of the two phones: a started user agent with line "alice" or "bob".
struct Phone {
    Phone(const std::string& user, int srtpMode, bool ice) : ua(config(srtpMode, ice)) {
        ua.setListener(listener);
        started = ua.start();
        LineConfig line;
        line.user = user;
        line.registerEnabled = false;
        lineId = ua.addLine(line);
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

// The power of one frequency in the samples (Goertzel), relative to the
// samples' whole power: near 1 for a pure tone of that frequency.
double share(const std::vector<int16_t>& samples, double hertz) {
    const double w = 2 * std::numbers::pi * hertz / 8000;
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(x) * x;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return total == 0 ? 0 : 2 * power / (total * static_cast<double>(samples.size()));
}

double rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// What one side heard, block by block: how many blocks carried sound, how
// many of those were the expected tone, and their mean level.
struct Heard {
    size_t sounding = 0;
    size_t toneBlocks = 0;
    double toneLevelSum = 0;

    void add(const std::vector<int16_t>& block, double hertz) {
        const double level = rms(block);
        if (level < 500) return;
        ++sounding;
        if (share(block, hertz) > 0.8) {
            ++toneBlocks;
            toneLevelSum += level;
        }
    }
    double levelOfTone() const { return toneBlocks == 0 ? 0 : toneLevelSum / static_cast<double>(toneBlocks); }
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

        // 1000 Hz from alice, 440 Hz from bob, 10 ms at a time. A loaded
        // machine may starve the jitter buffer, so the judgement is on the
        // blocks that carried sound after the first second: enough of them,
        // each dominated by the far end's tone at its level. The run ends once
        // both sides heard enough, bounded.
        Heard heardByBob, heardByAlice;
        std::vector<int16_t> block(80), out(80);
        auto next = std::chrono::steady_clock::now();
        constexpr uint32_t kSettle = 8000, kLimit = 8000 * 20;
        constexpr size_t kEnough = 50;
        for (uint32_t n = 0; n < kLimit; n += 80) {
            if (n >= 16000 && heardByBob.sounding >= kEnough && heardByAlice.sounding >= kEnough) break;
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * (n + i) / 8000));
            }
            aliceMedia->writeAudio(block.data(), block.size());
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (n + i) / 8000));
            }
            bobMedia->writeAudio(block.data(), block.size());
            bobMedia->readAudio(out.data(), out.size());
            if (n >= kSettle) heardByBob.add(out, 1000);
            aliceMedia->readAudio(out.data(), out.size());
            if (n >= kSettle) heardByAlice.add(out, 440);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        for (auto [who, heard] : {std::pair{"bob", &heardByBob}, std::pair{"alice", &heardByAlice}}) {
            SCOPED_TRACE(who);
            EXPECT_GE(heard->sounding, kEnough);
            // Every block that carried sound is the right tone; a wrong codec,
            // key or port gives noise, silence or the other tone.
            EXPECT_GE(heard->toneBlocks, heard->sounding * 9 / 10) << heard->toneBlocks << " of " << heard->sounding;
            // 8000 peak is an RMS of 5657; G.711 keeps it within a decibel.
            EXPECT_NEAR(20 * std::log10(heard->levelOfTone() / 5657), 0, 1.5);
        }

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
