// Call media: the RTP session and its ports, the media session started from
// the negotiated SDP, remote addresses, SRTP and its counters, and two calls
// carrying audio to each other over loopback with RTP, SRTP and ICE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "media/CodecRegistry.h"
#include "media/DtmfGenerator.h"
#include "media/RtpPacket.h"
#include "media/SdesCrypto.h"
#include "media/tests/FreeRtpPorts.h"

namespace qvsip {
namespace {
namespace call_media_test {

using calltest::addCall;
using calltest::Call;
using calltest::eventually;
using calltest::LogCapture;
using calltest::parsed;
using calltest::RecordingListener;

struct Core {
    explicit Core(const std::function<void(UserAgentConfig&)>& adjust = {}) {
        UserAgentConfig config = calltest::loopbackConfig();
        if (adjust) adjust(config);
        core = std::make_shared<UserAgent::Impl>(std::move(config));
        core->listener = listener;
    }
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<UserAgent::Impl> core;
};

std::string offerWith(const std::string& address, uint16_t port, const std::string& extra = "") {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n" + extra;
}

std::string text(const std::optional<SocketAddress>& address) { return address ? address->toString() : "none"; }

TEST(CallMedia, RtpSessionTakesAPortPairOfTheRange) {
    const uint16_t base = test::freeEvenBase(2);
    ASSERT_NE(base, 0);
    Core t([base](UserAgentConfig& config) {
        config.rtpPortMin = base;
        config.rtpPortMax = static_cast<uint16_t>(base + 1);
    });
    Call& first = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(first));
    EXPECT_EQ(first.rtpSession->localPort(), base);
    EXPECT_EQ(first.rtpRef->session, first.rtpSession.get());
    EXPECT_FALSE(first.rtpSession->isRunning());
    RtpSession* kept = first.rtpSession.get();
    ASSERT_TRUE(t.core->openRtpSession(first));
    EXPECT_EQ(first.rtpSession.get(), kept);
    EXPECT_EQ(t.core->localRtpPort(first), base);

    Call& second = addCall(*t.core);
    EXPECT_FALSE(t.core->openRtpSession(second));
    EXPECT_FALSE(second.rtpSession);
    EXPECT_EQ(t.core->localRtpPort(second), 0);
}

TEST(CallMedia, RtpSessionRunsAtOnceWhenIceIsOn) {
    Core t([](UserAgentConfig& config) { config.iceEnabled = true; });
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    EXPECT_TRUE(call.rtpSession->isRunning());
    t.core->stopMedia(call);
}

struct AddressCase {
    const char* name;
    std::string address;
    std::string rtcp;  // value of an a=rtcp line; empty for none
    std::string expectRtp;
    std::string expectRtcp;
};

TEST(CallMedia, RemoteAddressesFromTheSdp) {
    const AddressCase cases[] = {
        {"plain", "127.0.0.1", "", "127.0.0.1:4000", "127.0.0.1:4001"},
        {"rtcp port", "127.0.0.1", "4101", "127.0.0.1:4000", "127.0.0.1:4101"},
        {"rtcp port and address", "127.0.0.1", "4101 IN IP4 127.0.0.2", "127.0.0.1:4000", "127.0.0.2:4101"},
        {"rtcp port and a name", "127.0.0.1", "4101 IN IP4 rtcp.example", "127.0.0.1:4000", "127.0.0.1:4101"},
        {"rtcp port 0", "127.0.0.1", "0", "127.0.0.1:4000", "127.0.0.1:4001"},
        {"rtcp port too large", "127.0.0.1", "70000", "127.0.0.1:4000", "127.0.0.1:4001"},
        {"rtcp no number", "127.0.0.1", "abc", "127.0.0.1:4000", "127.0.0.1:4001"},
        {"hold address", "0.0.0.0", "", "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core t;
        Call& call = addCall(*t.core);
        ASSERT_TRUE(t.core->openRtpSession(call));
        const std::string extra = c.rtcp.empty() ? "" : "a=rtcp:" + c.rtcp + "\r\n";
        ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith(c.address, 4000, extra))), 0);
        t.core->startMedia(call);
        ASSERT_TRUE(call.media);
        EXPECT_FALSE(call.rtpSession);
        EXPECT_EQ(text(call.media->rtpSession().remoteAddress()), c.expectRtp);
        EXPECT_EQ(text(call.media->rtpSession().remoteRtcpAddress()), c.expectRtcp);
        t.core->stopMedia(call);
    }
}

TEST(CallMedia, StartReportsOnceAndLaterUpdatesOnlyMoveTheAddress) {
    Core t;
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith("127.0.0.1", 4000))), 0);
    t.core->startMedia(call);
    ASSERT_TRUE(call.media);
    ASSERT_EQ(t.listener->media.size(), 1u);
    EXPECT_EQ(t.listener->sessions[0], call.media);
    EXPECT_EQ(t.listener->media[0].codec, "PCMU");
    EXPECT_TRUE(call.media->isStarted());
    EXPECT_EQ(call.media->direction(), static_cast<int>(SdpDirection::SendRecv));
    EXPECT_EQ(call.media->telephoneEventPayloadType(), 101);
    auto started = call.media;

    // A re-INVITE moves the media.
    ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith("127.0.0.3", 5000))), 0);
    t.core->startMedia(call);
    EXPECT_EQ(call.media, started);
    EXPECT_EQ(text(call.media->rtpSession().remoteAddress()), "127.0.0.3:5000");
    EXPECT_EQ(t.listener->media.size(), 1u);

    // Hold by address leaves it where it was.
    ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith("0.0.0.0", 5000))), 0);
    EXPECT_TRUE(call.remoteHold);
    t.core->startMedia(call);
    EXPECT_EQ(text(call.media->rtpSession().remoteAddress()), "127.0.0.3:5000");
    t.core->applyHoldDirection(call);
    EXPECT_EQ(call.media->direction(), static_cast<int>(SdpDirection::RecvOnly));

    // Once ICE picked a pair, the SDP no longer moves the media.
    call.remoteIce = true;
    call.iceRtpRemote = SocketAddress::parse("127.0.0.9", 6000);
    ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith("127.0.0.4", 7000))), 0);
    t.core->startMedia(call);
    EXPECT_EQ(text(call.media->rtpSession().remoteAddress()), "127.0.0.9:6000");
    EXPECT_EQ(text(call.media->rtpSession().remoteRtcpAddress()), "127.0.0.9:6001");

    t.core->stopMedia(call);
    EXPECT_FALSE(call.media);
    EXPECT_EQ(call.rtpRef->session, nullptr);
    t.core->stopMedia(call);
    EXPECT_FALSE(started->isStarted());
}

TEST(CallMedia, NothingStartsWithoutANegotiatedAudioStream) {
    Core t;
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    t.core->startMedia(call);
    EXPECT_FALSE(call.media);
    call.remoteSdp = parsed(offerWith("127.0.0.1", 4000));
    t.core->startMedia(call);  // no payload type yet
    EXPECT_FALSE(call.media);
    EXPECT_TRUE(call.rtpSession);
}

TEST(CallMedia, InbandDetectionFollowsTheSettingAndTelephoneEvents) {
    struct Row {
        int mode;
        bool telephoneEvent;
        bool detect;
    };
    const Row rows[] = {{0, false, false}, {0, true, false}, {1, false, true},
                        {1, true, false},  {2, false, true}, {2, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + (row.telephoneEvent ? " te" : ""));
        Core t([&](UserAgentConfig& config) { config.inbandDtmfDetection = row.mode; });
        Call& call = addCall(*t.core);
        ASSERT_TRUE(t.core->openRtpSession(call));
        const std::string offer = row.telephoneEvent ? offerWith("127.0.0.1", 4000)
                                                     : "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                                                       "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
        ASSERT_EQ(t.core->acceptOffer(call, parsed(offer)), 0);
        t.core->startMedia(call);
        ASSERT_TRUE(call.media);
        EXPECT_EQ(call.media->inbandDtmfDetection(), row.detect);
        t.core->stopMedia(call);
    }
}

TEST(CallMedia, FailedStartLeavesNoMediaAndNoWayToTheSockets) {
    Core t;
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    ASSERT_EQ(t.core->acceptOffer(call, parsed(offerWith("127.0.0.1", 4000))), 0);
    call.codec = "XNOCODEC";
    LogCapture log;
    t.core->startMedia(call);
    EXPECT_TRUE(log.contains("call " + std::to_string(call.id) + ": failed to start media"));
    EXPECT_FALSE(call.media);
    EXPECT_FALSE(call.rtpSession);
    EXPECT_TRUE(t.listener->media.empty());
    std::lock_guard lock(call.rtpRef->mutex);
    EXPECT_EQ(call.rtpRef->session, nullptr);
}

TEST(CallMedia, SrtpStartsFromTheKeysAndIsReported) {
    Core t([](UserAgentConfig& config) { config.srtpMode = 1; });
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    ASSERT_EQ(t.core->acceptOffer(call, calltest::fixture("offer-srtp-optional.sdp")), 0);
    LogCapture log;
    t.core->startMedia(call);
    ASSERT_TRUE(call.srtpSession);
    EXPECT_TRUE(call.srtpSession->isActive());
    EXPECT_TRUE(call.media->rtpSession().isSrtpActive());
    EXPECT_TRUE(log.contains("call " + std::to_string(call.id) + ": SRTP AES_CM_128_HMAC_SHA1_80"));
    ASSERT_EQ(t.listener->media.size(), 1u);
    EXPECT_TRUE(t.listener->media[0].srtp);

    // A later plain offer switches SRTP off on the running session.
    ASSERT_EQ(t.core->acceptOffer(call, calltest::fixture("offer-g711.sdp")), 0);
    t.core->startMedia(call);
    EXPECT_FALSE(call.srtpSession);
    EXPECT_FALSE(call.media->rtpSession().isSrtpActive());
    EXPECT_FALSE(t.core->makeCallInfo(call).srtp);
    t.core->stopMedia(call);
}

TEST(CallMedia, DtmfOfAnEndedCallIsNotReported) {
    Core t;
    Call& call = addCall(*t.core);
    const int id = call.id;
    t.core->reportDtmf(id, '5', 100);
    ASSERT_EQ(t.listener->digits.size(), 1u);
    EXPECT_EQ(t.listener->digits[0], (std::pair<int, char>{id, '5'}));
    t.core->endCall(call, 200, "Remote hangup");
    t.core->reportDtmf(id, '6', 100);
    EXPECT_EQ(t.listener->digits.size(), 1u);
}

// An RTP packet of 160 zero bytes: after SRTP its payload is the keystream.
std::vector<uint8_t> silentPacket(uint32_t ssrc, uint16_t sequence) {
    std::vector<uint8_t> packet(12 + 160, 0);
    packet[0] = 0x80;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    packet[8] = static_cast<uint8_t>(ssrc >> 24);
    packet[9] = static_cast<uint8_t>(ssrc >> 16);
    packet[10] = static_cast<uint8_t>(ssrc >> 8);
    packet[11] = static_cast<uint8_t>(ssrc);
    return packet;
}

std::string keystream(SrtpSession& srtp, uint32_t ssrc, uint16_t sequence) {
    auto packet = silentPacket(ssrc, sequence);
    EXPECT_TRUE(srtp.protectRtp(packet));
    return {packet.begin() + 12, packet.begin() + 12 + 160};
}

// The call keeps its local key across the peer's re-keying and offers it
// again. Whatever happens to the SRTP sessions in between, a session started
// later with that key must go on from the packet index where the sender
// stood, never meeting a keystream already used.
TEST(CallMedia, LocalKeyReusedLaterNeverRepeatsAKeystream) {
    Core t([](UserAgentConfig& config) { config.srtpMode = 1; });
    Call& call = addCall(*t.core);
    ASSERT_TRUE(t.core->openRtpSession(call));
    const SdpSession offer = calltest::fixture("offer-srtp-optional.sdp");
    ASSERT_EQ(t.core->acceptOffer(call, offer), 0);
    t.core->startMedia(call);
    ASSERT_TRUE(call.srtpSession);
    const SrtpKeys local = *call.localKeys;
    const uint32_t ssrc = call.media->rtpSession().ssrc();

    // The sender wraps its sequence numbers under the first session.
    std::set<std::string> used;
    {
        auto first = call.srtpSession;
        for (uint16_t sequence : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)}) {
            used.insert(keystream(*first, ssrc, sequence));
        }
    }

    // The peer re-keys: the call drops its session and keeps its key. Then
    // every other holder lets go of the old session, as a failed start of
    // the next one would leave it.
    SdesCrypto rekeyed = *parseCryptoAttribute(offer.media.at(0).attributes("crypto").at(0));
    rekeyed.keys = makeSrtpKeys(rekeyed.keys.suite);
    const std::string rekeyedOffer = "v=0\r\no=p 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                     "m=audio 4000 RTP/AVP 0\r\na=crypto:" + formatCryptoAttribute(rekeyed) + "\r\n";
    ASSERT_EQ(t.core->acceptOffer(call, parsed(rekeyedOffer)), 0);
    ASSERT_EQ(*call.localKeys, local);
    ASSERT_FALSE(call.srtpSession);
    call.media->rtpSession().setSrtp(nullptr);

    t.core->startMedia(call);
    ASSERT_TRUE(call.srtpSession);
    // The sender goes on with its next sequence numbers, round to where it began.
    for (uint32_t step = 2; step <= 65535; ++step) {
        const auto stream = keystream(*call.srtpSession, ssrc, static_cast<uint16_t>(step));
        ASSERT_EQ(used.count(stream), 0u) << "keystream of sequence " << step << " used before";
    }
    t.core->stopMedia(call);
}

// ---- two calls carrying audio to each other over loopback ----

struct LoopbackCase {
    const char* name;
    int srtpMode;
    bool ice;
    RtpIoMode ioMode;
};

// A call on its own started user agent.
struct Side {
    explicit Side(const LoopbackCase& c) {
        UserAgentConfig config = calltest::loopbackConfig();
        config.srtpMode = c.srtpMode;
        config.iceEnabled = c.ice;
        config.rtpIoMode = c.ioMode;
        agent = std::make_unique<UserAgent>(std::move(config));
        agent->setListener(listener);
        started = agent->start();
    }
    ~Side() {
        if (agent) agent->stop();
    }
    UserAgent::Impl& core() { return *agent->core(); }
    template <typename F>
    auto onLoop(F&& f) {
        return core().loop.invoke(std::forward<F>(f));
    }

    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::unique_ptr<UserAgent> agent;
    bool started = false;
    int callId = -1;
};

// Opens the call's media and, with ICE, gathers; true once ready to offer or answer.
bool prepare(Side& side, bool controlling) {
    const bool ice = side.core().config.iceEnabled;
    const bool opened = side.onLoop([&] {
        Call& call = addCall(side.core());
        side.callId = call.id;
        if (!side.core().openRtpSession(call)) return false;
        if (ice) {
            UserAgent::Impl* core = &side.core();
            const int id = call.id;
            // As an incoming call does: checks start once both gathering
            // and the peer's offer are there.
            side.core().setupIce(call, controlling, [core, id] {
                Call* gathered = core->findCall(id);
                if (gathered && gathered->remoteIce && !gathered->iceChecksStarted) {
                    gathered->iceAgent->startChecks();
                    gathered->iceChecksStarted = true;
                }
            });
        }
        return true;
    });
    if (!opened || !ice) return opened;
    return eventually([&] { return side.onLoop([&] { return side.core().findCall(side.callId)->iceGatheringDone; }); });
}

// One block of a sine tone, from sample number `first` on.
void tone(std::vector<int16_t>& block, uint32_t first, double hertz) {
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * hertz * (first + i) / 8000));
    }
}

double energy(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// One offer of the caller's and the callee's answer, applied on both sides
// with media started; the two texts, empty when either side refused.
std::pair<std::string, std::string> offerAndAnswer(Side& caller, Side& callee) {
    const std::string offer = caller.onLoop([&] {
        Call& call = *caller.core().findCall(caller.callId);
        call.localSdp = caller.core().buildOffer(call);
        return call.localSdp->toString();
    });
    const std::string answer = callee.onLoop([&] {
        Call& call = *callee.core().findCall(callee.callId);
        const SdpSession remote = parsed(offer);
        if (callee.core().acceptOffer(call, remote) != 0) return std::string();
        call.localSdp = callee.core().buildAnswer(call, answerDirection(firstAudioMedia(remote)->direction(), false));
        callee.core().startMedia(call);
        return call.localSdp->toString();
    });
    const bool applied = !answer.empty() && caller.onLoop([&] {
        Call& call = *caller.core().findCall(caller.callId);
        if (!caller.core().applyAnswer(call, parsed(answer))) return false;
        caller.core().startMedia(call);
        return true;
    });
    return applied ? std::pair{offer, answer} : std::pair{std::string(), std::string()};
}

TEST(CallMediaLoopback, AudioCrossesBothWays) {
    const LoopbackCase cases[] = {
        {"RTP", 0, false, RtpIoMode::Shared},
        {"RTP with I/O mode None", 0, false, RtpIoMode::None},
        {"SRTP", 2, false, RtpIoMode::Shared},
        {"RTP and ICE", 0, true, RtpIoMode::Shared},
        {"SRTP and ICE", 2, true, RtpIoMode::Shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side caller(c);
        Side callee(c);
        ASSERT_TRUE(caller.started && callee.started);
        ASSERT_TRUE(prepare(caller, true));
        ASSERT_TRUE(prepare(callee, false));

        const auto [offer, answer] = offerAndAnswer(caller, callee);
        ASSERT_FALSE(answer.empty()) << offer;

        auto mediaOf = [](Side& side) {
            return side.onLoop([&] { return side.core().findCall(side.callId)->media; });
        };
        const auto callerMedia = mediaOf(caller);
        const auto calleeMedia = mediaOf(callee);
        ASSERT_TRUE(callerMedia && calleeMedia);
        EXPECT_EQ(callerMedia->rtpSession().isSrtpActive(), c.srtpMode != 0);
        EXPECT_EQ(calleeMedia->rtpSession().isSrtpActive(), c.srtpMode != 0);

        if (c.ice) {
            for (Side* side : {&caller, &callee}) {
                EXPECT_TRUE(eventually([&] {
                    return side->onLoop([&] {
                        const Call& call = *side->core().findCall(side->callId);
                        return call.iceRtpRemote.has_value() &&
                               (call.iceState == IceState::Connected || call.iceState == IceState::Completed);
                    });
                })) << "ICE did not select a pair";
                EXPECT_TRUE(side->onLoop([&] { return side->core().findCall(side->callId)->remoteIce; }));
            }
            // Read under the listener's lock: a later ICE report may still be written.
            EXPECT_TRUE(caller.listener->waitFor([&] { return !caller.listener->updated.empty(); }));
        }

        // 440 Hz one way, 1000 Hz the other, 10 ms at a time, for at most 3 s.
        std::vector<int16_t> heardByCallee;
        std::vector<int16_t> heardByCaller;
        std::vector<int16_t> block(80);
        std::vector<int16_t> out(80);
        uint32_t n = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        auto next = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end &&
               (energy(heardByCallee) < 1000 || energy(heardByCaller) < 1000 || heardByCallee.size() < 1600)) {
            tone(block, n, 440);
            callerMedia->writeAudio(block.data(), block.size());
            tone(block, n, 1000);
            calleeMedia->writeAudio(block.data(), block.size());
            n += 80;
            if (calleeMedia->readAudio(out.data(), out.size()) > 0) heardByCallee.insert(heardByCallee.end(), out.begin(), out.end());
            if (callerMedia->readAudio(out.data(), out.size()) > 0) heardByCaller.insert(heardByCaller.end(), out.begin(), out.end());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        EXPECT_GT(energy(heardByCallee), 1000) << "callee heard " << heardByCallee.size() << " samples";
        EXPECT_GT(energy(heardByCaller), 1000) << "caller heard " << heardByCaller.size() << " samples";
        EXPECT_GT(calleeMedia->rtpSession().stats().packetsReceived, 0u);
        EXPECT_GT(callerMedia->rtpSession().stats().packetsReceived, 0u);

        for (Side* side : {&caller, &callee}) {
            side->onLoop([&] {
                if (Call* call = side->core().findCall(side->callId)) side->core().endCall(*call, 200, "BYE completed");
            });
        }
        EXPECT_FALSE(callerMedia->isStarted());
        EXPECT_FALSE(calleeMedia->isStarted());
    }
}

IceAgent::Description describe(Side& side) {
    return side.onLoop([&] { return side.core().findCall(side.callId)->iceAgent->describe(); });
}

// What an SDP of a side that has concluded must say: its selected local
// candidates only, the RTP one at c= and m=.
void expectConcluded(const std::string& sdpText, const IceAgent::Description& ice) {
    const SdpSession sdp = parsed(sdpText);
    ASSERT_TRUE(ice.concluded && ice.rtp);
    EXPECT_EQ(calltest::sdpCandidates(parsed(sdpText).media.at(0)), ice.candidates) << sdpText;
    EXPECT_EQ(sdp.connectionAddr, ice.rtp->address.ipString());
    EXPECT_EQ(sdp.media.at(0).port, ice.rtp->address.port());
}

// Packets the side's media has received, while the other side talks for up
// to 3 s until at least `more` arrived.
uint64_t talkUntilReceived(Side& talker, Side& listener, uint64_t more) {
    auto mediaOf = [](Side& side) { return side.onLoop([&] { return side.core().findCall(side.callId)->media; }); };
    const auto out = mediaOf(talker);
    const auto in = mediaOf(listener);
    const uint64_t start = in->rtpSession().stats().packetsReceived;
    std::vector<int16_t> block(80);
    uint32_t n = 0;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && in->rtpSession().stats().packetsReceived < start + more) {
        tone(block, n, 440);
        n += 80;
        out->writeAudio(block.data(), block.size());
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return in->rtpSession().stats().packetsReceived - start;
}

// A call between the two sides, answered, whose ICE checks have concluded
// on both.
void connectWithIce(Side& caller, Side& callee) {
    ASSERT_TRUE(caller.started && callee.started);
    ASSERT_TRUE(prepare(caller, true));
    ASSERT_TRUE(prepare(callee, false));
    ASSERT_FALSE(offerAndAnswer(caller, callee).first.empty());
    ASSERT_TRUE(eventually([&] { return describe(caller).concluded && describe(callee).concluded; }))
        << "ICE did not conclude";
}

// After ICE has concluded on both sides: the controlling caller's re-offer
// names only its selected candidates and, in a=remote-candidates, the far
// ends it chose; the answer names only the callee's; media goes on. New
// credentials in a later offer restart the checks on both sides, which
// conclude again on the same sockets, and media goes on.
TEST(CallMediaLoopback, ReofferAfterIceHasConcludedAndIceRestart) {
    const LoopbackCase c{"ICE", 0, true, RtpIoMode::Shared};
    Side caller(c);
    Side callee(c);
    ASSERT_NO_FATAL_FAILURE(connectWithIce(caller, callee));
    auto concluded = [&] { return describe(caller).concluded && describe(callee).concluded; };

    const auto [reoffer, answer] = offerAndAnswer(caller, callee);
    ASSERT_FALSE(reoffer.empty());
    const auto callerIce = describe(caller);
    const auto calleeIce = describe(callee);
    ASSERT_NO_FATAL_FAILURE(expectConcluded(reoffer, callerIce));
    ASSERT_NO_FATAL_FAILURE(expectConcluded(answer, calleeIce));
    // The far ends the caller chose are the callee's own selected candidates.
    std::string named;
    for (const auto& local : calleeIce.candidates) {
        named += (named.empty() ? "" : " ") + std::to_string(local.componentId) + " " + local.address.ipString() +
                 " " + std::to_string(local.address.port());
    }
    EXPECT_EQ(parsed(reoffer).media.at(0).attribute("remote-candidates"), named);
    EXPECT_FALSE(parsed(answer).media.at(0).attribute("remote-candidates"));
    EXPECT_GT(talkUntilReceived(caller, callee, 20), 0u);

    // The caller restarts: new credentials, every candidate again.
    caller.onLoop([&] {
        Call& call = *caller.core().findCall(caller.callId);
        call.iceAgent->restart();
        call.iceChecksStarted = false;
    });
    const auto [restart, restarted] = offerAndAnswer(caller, callee);
    ASSERT_FALSE(restart.empty());
    EXPECT_NE(parsed(restart).media.at(0).attribute("ice-ufrag"), callerIce.ufrag);
    EXPECT_NE(parsed(restarted).media.at(0).attribute("ice-ufrag"), calleeIce.ufrag);
    EXPECT_FALSE(parsed(restart).media.at(0).attribute("remote-candidates"));
    ASSERT_TRUE(eventually(concluded)) << "ICE did not conclude after the restart";
    EXPECT_GT(talkUntilReceived(caller, callee, 20), 0u);
    EXPECT_GT(talkUntilReceived(callee, caller, 20), 0u);
}

// After ICE has concluded, the callee re-offers without ICE at the address
// ICE had selected, as a B2BUA that strips ICE from a re-INVITE does: the
// caller goes back to symmetric RTP, latches the callee's source and drops
// RTP from any other.
TEST(CallMediaLoopback, AReofferWithoutIceAtTheSelectedAddressLatchesAgain) {
    const LoopbackCase c{"ICE", 0, true, RtpIoMode::Shared};
    Side caller(c);
    Side callee(c);
    ASSERT_NO_FATAL_FAILURE(connectWithIce(caller, callee));
    EXPECT_GT(talkUntilReceived(callee, caller, 5), 0u);

    std::istringstream withIce(callee.onLoop([&] {
        Call& call = *callee.core().findCall(callee.callId);
        call.localSdp = callee.core().buildOffer(call);
        return call.localSdp->toString();
    }));
    std::string reoffer;
    for (std::string line; std::getline(withIce, line);) {
        if (line.starts_with("a=ice-") || line.starts_with("a=candidate") || line.starts_with("a=remote-candidates"))
            continue;
        reoffer += line + "\n";
    }
    const auto media = caller.onLoop([&] {
        Call& call = *caller.core().findCall(caller.callId);
        const SdpSession offer = parsed(reoffer);
        EXPECT_EQ(text(call.iceRtpRemote),
                  offer.connectionAddr + ":" + std::to_string(offer.media.at(0).port))
            << "the re-offer must name the address ICE selected";
        EXPECT_EQ(caller.core().acceptOffer(call, offer), 0);
        caller.core().startMedia(call);
        EXPECT_FALSE(call.remoteIce);
        return call.media;
    });
    ASSERT_TRUE(media);
    EXPECT_GT(talkUntilReceived(callee, caller, 5), 0u);

    UdpSocket intruder;
    ASSERT_TRUE(intruder.open(false));
    ASSERT_TRUE(intruder.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const uint64_t dropped = media->rtpSession().stats().packetsDropped;
    RtpPacket packet;
    packet.payloadType = 0;
    packet.ssrc = 0xBAD;
    packet.payload.assign(160, 0x55);
    for (uint16_t i = 0; i < 3; ++i) {
        packet.sequence = i;
        packet.timestamp = i * 160u;
        const auto wire = packet.serialize();
        ASSERT_TRUE(intruder.sendTo(wire.data(), wire.size(),
                                    *SocketAddress::parse("127.0.0.1", media->rtpSession().localPort())));
    }
    EXPECT_TRUE(eventually([&] { return media->rtpSession().stats().packetsDropped >= dropped + 3; }))
        << "RTP from another source was taken";
    EXPECT_NE(media->rtpSession().stats().remoteSsrc, 0xBADu);
    EXPECT_NE(media->rtpSession().remoteAddress(), intruder.localAddress());
}

// True once every job queued on the core's pool before the call has ended
// and posted its completion: both workers meet in two jobs of ours, which
// they take only after the earlier ones. The loop runs those completions
// before anything the caller asks of it next.
bool drainPool(UserAgent::Impl& core) {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
        core.taskPool->post([arrived] {
            arrived->fetch_add(1);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (arrived->load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        });
    }
    return eventually([&] { return arrived->load() == 2; });
}

// A host name in the peer's SDP is looked up on the pool, never on the loop.
TEST(CallMediaLoopback, HostNameInTheSdpIsResolvedOffTheLoop) {
    Side side(LoopbackCase{"name", 0, false, RtpIoMode::Shared});
    ASSERT_TRUE(side.started);
    const auto before = side.onLoop([&] {
        Call& call = addCall(side.core());
        side.callId = call.id;
        side.core().openRtpSession(call);
        side.core().acceptOffer(call, parsed(offerWith("localhost", 4000, "a=rtcp:4101\r\n")));
        side.core().startMedia(call);
        // The lookup's answer can only arrive after this task.
        return call.media ? call.media->rtpSession().remoteAddress() : std::nullopt;
    });
    EXPECT_FALSE(before);
    EXPECT_TRUE(eventually([&] {
        return side.onLoop([&] {
            const Call& call = *side.core().findCall(side.callId);
            return text(call.media->rtpSession().remoteAddress()) == "127.0.0.1:4000" &&
                   text(call.media->rtpSession().remoteRtcpAddress()) == "127.0.0.1:4101";
        });
    }));

    // An answer for an SDP the call has moved on from is dropped.
    side.onLoop([&] {
        Call& call = *side.core().findCall(side.callId);
        side.core().acceptOffer(call, parsed(offerWith("localhost", 4200)));
        side.core().startMedia(call);
        side.core().acceptOffer(call, parsed(offerWith("127.0.0.5", 4300)));
        side.core().startMedia(call);
    });
    ASSERT_TRUE(drainPool(side.core()));
    EXPECT_EQ(side.onLoop([&] {
        return text(side.core().findCall(side.callId)->media->rtpSession().remoteAddress());
    }), "127.0.0.5:4300");
}

// A c= address is an IP literal or a host name to look up; anything else is
// refused before any lookup and leaves the media without a destination.
struct MediaHostCase {
    const char* host;
    bool lookedUp;
};
const MediaHostCase kMediaHostCases[] = {
    // Names that look valid but are not in the hosts file would be asked of
    // the network's DNS: only the loopback name is looked up here.
    {"localhost", true},
    {"LocalHost", true},
    {"999.999.999.999", false},
    {"10.0.0.256", false},
    {"media.123", false},
    {"-bad.example", false},
    {"bad-.example", false},
    {"a..b", false},
    {"under_score.example", false},
    {"x\x01y.example", false},
};

TEST(CallMediaLoopback, OnlyHostNamesAreLookedUp) {
    Side side(LoopbackCase{"hosts", 0, false, RtpIoMode::Shared});
    ASSERT_TRUE(side.started);
    uint16_t port = 4000;
    for (const auto& c : kMediaHostCases) {
        SCOPED_TRACE(c.host);
        LogCapture log;
        ++port;
        side.onLoop([&] {
            Call& call = addCall(side.core());
            side.callId = call.id;
            side.core().openRtpSession(call);
            side.core().acceptOffer(call, parsed(offerWith(c.host, port)));
            side.core().startMedia(call);
        });
        const std::string prefix = "call " + std::to_string(side.callId) + ": ";
        EXPECT_EQ(log.contains(prefix + "resolving media address "), c.lookedUp);
        EXPECT_EQ(log.contains(prefix + "invalid media address "), !c.lookedUp);
        ASSERT_TRUE(drainPool(side.core()));
        if (!c.lookedUp) {
            EXPECT_EQ(side.onLoop([&] {
                return text(side.core().findCall(side.callId)->media->rtpSession().remoteAddress());
            }), "none");
        }
        for (const auto& line : log.lines()) EXPECT_EQ(line.find('\x01'), std::string::npos) << line;
        side.onLoop([&] {
            if (Call* call = side.core().findCall(side.callId)) side.core().endCall(*call, 200, "BYE completed");
        });
    }
}

}  // namespace call_media_test
}  // namespace
}  // namespace qvsip

namespace qvsip {
namespace {
namespace call_media_test {

// The engine may hold a call's media session past the user agent's stop; the
// stop still ends it.
TEST(CallMediaLoopback, StopEndsTheMediaOfCallsStillUp) {
    Side side(LoopbackCase{"stop", 0, false, RtpIoMode::Shared});
    ASSERT_TRUE(side.started);
    ASSERT_TRUE(prepare(side, false));
    const auto media = side.onLoop([&] {
        Call& call = *side.core().findCall(side.callId);
        side.core().acceptOffer(call, parsed(offerWith("127.0.0.1", 4000)));
        side.core().startMedia(call);
        return call.media;
    });
    ASSERT_TRUE(media && media->isStarted());
    side.agent->stop();
    EXPECT_FALSE(media->isStarted());
    EXPECT_TRUE(side.core().calls.empty());
}

// A far end on a plain socket: one RTP stream, whatever the payload types.
struct FarEnd {
    UdpSocket socket;
    uint16_t sequence = 1000;
    uint32_t timestamp = 50000;

    FarEnd() {
        EXPECT_TRUE(socket.open(false));
        EXPECT_TRUE(socket.bind(*SocketAddress::parse("127.0.0.1", 0)));
    }
    uint16_t port() const { return socket.localAddress().port(); }
    void send(uint8_t payloadType, std::vector<uint8_t> payload, uint32_t at, bool marker, uint16_t to) {
        RtpPacket packet;
        packet.payloadType = payloadType;
        packet.sequence = sequence++;
        packet.timestamp = at;
        packet.ssrc = 0x5EED;
        packet.marker = marker;
        packet.payload = std::move(payload);
        const auto wire = packet.serialize();
        EXPECT_TRUE(socket.sendTo(wire.data(), wire.size(), *SocketAddress::parse("127.0.0.1", to)));
    }
    // 20 ms of audio encoded by the law its payload type names.
    void sendAudio(uint8_t payloadType, const int16_t* pcm, uint16_t to) {
        std::vector<uint8_t> payload;
        CodecRegistry::instance().create(payloadType == 8 ? "PCMA" : "PCMU")->encode(pcm, 160, payload);
        send(payloadType, std::move(payload), timestamp, false, to);
        timestamp += 160;
    }
    // One RFC 4733 event: its start, then three end packets.
    void sendDigit(uint8_t payloadType, uint8_t event, uint16_t to) {
        send(payloadType, {event, 10, 0x00, 0xA0}, timestamp, true, to);
        for (int i = 0; i < 3; ++i) send(payloadType, {event, 0x80 | 10, 0x03, 0x20}, timestamp, false, to);
        timestamp += 800;
    }
    // The payload type of the next packet that is not `skip`; -1 when none came.
    int receiveType(int skip = -1) {
        uint8_t buffer[2048];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            SocketAddress from;
            const int n = socket.recvFrom(buffer, sizeof buffer, from, 200);
            if (n <= 0) continue;
            const auto packet = RtpPacket::parse(buffer, static_cast<size_t>(n));
            if (packet && packet->payloadType != skip) return packet->payloadType;
        }
        return -1;
    }
};

// The far end talks one packet of `pcm` after the other, and playout reads
// each packet's time once the session has received it (or the wait ended): in
// media time, so a late thread on a loaded machine changes nothing heard;
// what was decoded, packets' time after the last one included, so that what
// the jitter buffer held comes out.
std::vector<int16_t> talk(FarEnd& far, MediaSession& media, uint8_t payloadType, uint16_t to, int packets,
                          const std::function<void(std::vector<int16_t>&)>& fill) {
    std::vector<int16_t> heard;
    std::vector<int16_t> pcm(160);
    std::vector<int16_t> out(80);
    for (int i = 0; i < packets + 6; ++i) {
        if (i < packets) {
            fill(pcm);
            const uint64_t before = media.rtpSession().stats().packetsReceived;
            far.sendAudio(payloadType, pcm.data(), to);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (media.rtpSession().stats().packetsReceived == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int half = 0; half < 2; ++half) {
            const size_t decoded = media.readAudio(out.data(), out.size());
            heard.insert(heard.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(decoded));
        }
    }
    return heard;
}

// Offers and answers around our `0 8 101`: the codecs in the far end's
// order, and its telephone-event number (empty: none).
struct FormatsCase {
    bool weOffer;
    const char* codecs;
    const char* events;
};

std::string farSdp(uint16_t port, const FormatsCase& c) {
    const std::string events = c.events;
    std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                      std::to_string(port) + " RTP/AVP " + c.codecs + (events.empty() ? "" : " " + events) + "\r\n";
    if (!events.empty()) sdp += "a=rtpmap:" + events + " telephone-event/8000\r\na=fmtp:" + events + " 0-16\r\n";
    return sdp;
}

// For each offer or answer: the far end's audio under every codec number it
// may use (each of our offer that its answer lists; what we answered) is
// played, decoded by its own law, and its digits under every event number it
// may use (ours and its own; in-band when it has none) are heard; we send
// its first codec and its event number.
TEST(CallMediaLoopback, AudioAndDigitsUnderEveryNumberTheFarEndMayUse) {
    std::vector<FormatsCase> cases;
    for (bool weOffer : {true, false}) {
        for (const char* codecs : {"0 8", "8 0", "8"}) {
            for (const char* events : {"101", "96", ""}) cases.push_back({weOffer, codecs, events});
        }
    }
    const std::vector<int16_t> level(160, 4000);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.weOffer ? "answer " : "offer ") + c.codecs + " events " + c.events);
        Side side(LoopbackCase{"formats", 0, false, RtpIoMode::Shared});
        ASSERT_TRUE(side.started);
        ASSERT_TRUE(prepare(side, !c.weOffer));
        FarEnd far;
        const std::string farText = farSdp(far.port(), c);
        const auto media = side.onLoop([&] {
            Call& call = *side.core().findCall(side.callId);
            if (c.weOffer) {
                call.localSdp = side.core().buildOffer(call);
                EXPECT_NE(call.localSdp->toString().find("RTP/AVP 0 8 101\r\n"), std::string::npos);
                if (!side.core().applyAnswer(call, parsed(farText))) return std::shared_ptr<MediaSession>();
            } else {
                if (side.core().acceptOffer(call, parsed(farText)) != 0) return std::shared_ptr<MediaSession>();
                call.localSdp = side.core().buildAnswer(call, SdpDirection::SendRecv);
            }
            side.core().startMedia(call);
            return call.media;
        });
        ASSERT_TRUE(media);
        const uint16_t local = media->rtpSession().localPort();

        const std::string codecs = c.codecs;
        const std::string events = c.events;
        const auto first = static_cast<uint8_t>(codecs[0] - '0');
        std::vector<uint8_t> audioTypes{first};
        if (c.weOffer && codecs.size() > 1) audioTypes.push_back(static_cast<uint8_t>(codecs[2] - '0'));
        std::vector<uint8_t> eventTypes;
        if (!events.empty()) eventTypes.push_back(static_cast<uint8_t>(std::stoi(events)));
        if (!events.empty() && c.weOffer && events != "101") eventTypes.push_back(101);

        // A level of its own for each number, decoded by its own law.
        const auto levelOf = [](uint8_t type) { return static_cast<int16_t>(type == 0 ? 4000 : -3000); };
        const auto near = [](int16_t sample, int16_t value) { return std::abs(sample - value) <= 200; };
        for (uint8_t type : audioTypes) {
            SCOPED_TRACE("audio under " + std::to_string(type));
            const int16_t value = levelOf(type);
            const auto heard = talk(far, *media, type, local, 10, [&](std::vector<int16_t>& pcm) {
                std::fill(pcm.begin(), pcm.end(), value);
            });
            // What the buffer held of the number before may come first.
            EXPECT_GE(std::ranges::count_if(heard, [&](int16_t sample) { return near(sample, value); }), 480);
            EXPECT_EQ(std::ranges::count_if(heard, [&](int16_t sample) {
                          return !near(sample, levelOf(0)) && !near(sample, levelOf(8));
                      }),
                      0)
                << "decoded by the wrong law";
        }
        // The digits reported once `count` came (or the wait ended), read
        // under the listener's lock.
        const auto digitsHeard = [&](size_t count) {
            std::string heard;
            side.listener->waitFor([&] {
                heard.clear();
                for (const auto& digit : side.listener->digits) heard += digit.second;
                return heard.size() >= count;
            });
            return heard;
        };
        const std::string keys = "47";
        for (size_t i = 0; i < eventTypes.size(); ++i) {
            SCOPED_TRACE("digit under " + std::to_string(eventTypes[i]));
            far.sendDigit(eventTypes[i], static_cast<uint8_t>(keys[i] - '0'), local);
            EXPECT_EQ(digitsHeard(i + 1), keys.substr(0, i + 1));
        }
        if (eventTypes.empty()) {
            // In tones: 100 ms of the digit, then silence.
            DtmfGenerator generator(-10.0);
            ASSERT_TRUE(generator.enqueue("9", 100, 60));
            talk(far, *media, first, local, 12, [&](std::vector<int16_t>& pcm) {
                std::fill(pcm.begin(), pcm.end(), int16_t{0});
                generator.render(pcm.data(), pcm.size());
            });
            EXPECT_EQ(digitsHeard(1), "9");
        }

        // What we send: its first codec, its event number.
        media->writeAudio(level.data(), level.size());
        EXPECT_EQ(far.receiveType(), first);
        EXPECT_EQ(media->telephoneEventPayloadType(), events.empty() ? -1 : std::stoi(events));
        if (!events.empty()) {
            ASSERT_TRUE(media->sendDtmf("1", 100, 60));
            EXPECT_EQ(far.receiveType(first), std::stoi(events));
        }
        side.onLoop([&] {
            if (Call* call = side.core().findCall(side.callId)) side.core().endCall(*call, 200, "BYE completed");
        });
    }
}

}  // namespace call_media_test
}  // namespace
}  // namespace qvsip
