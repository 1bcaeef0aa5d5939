// Offer and answer: the time to build an offer, and to take a peer's offer
// (parse, accept, answer, write); and what one call record with its media set
// up (RTP session, started media session, SRTP, ICE) adds to the heap.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "ua/tests/CallTestSupport.h"

namespace qvsip {
namespace {

using calltest::Call;

enum Variant { kPlain = 0, kSrtp = 1, kSrtpIce = 2 };

UserAgentConfig benchConfig(int variant) {
    Logger::instance().setLevel(LogLevel::Warn);
    UserAgentConfig config = calltest::loopbackConfig();
    config.srtpMode = variant == kPlain ? 0 : 1;
    config.iceEnabled = variant == kSrtpIce;
    return config;
}

const char* variantName(int variant) {
    return variant == kPlain ? "plain" : variant == kSrtp ? "SDES" : "SDES+ICE";
}

// A first offer of a new call, written out, as the making of a call sends it.
void BM_BuildOffer(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    auto core = std::make_shared<UserAgent::Impl>(benchConfig(variant));
    Call& call = calltest::addCall(*core);
    core->openRtpSession(call);
    if (variant == kSrtpIce) {
        // Gathered here at once: host candidates only, nothing is sent.
        auto agent = std::make_shared<IceAgent>(core->config.ice, 2, true,
                                                [](int, const uint8_t*, size_t, const SocketAddress&) { return false; });
        agent->gather({call.rtpSession->rtpSocket().localAddress(), call.rtpSession->rtcpSocket().localAddress()});
        call.iceAgent = agent;
        call.iceGatheringDone = true;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        call.cryptoOffers.clear();  // every offer a first one, with fresh keys
        const std::string text = core->buildOffer(call).toString();
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(variantName(variant));
    state.counters["sdp_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    core->stopMedia(call);
}
BENCHMARK(BM_BuildOffer)->Arg(kPlain)->Arg(kSrtp)->Arg(kSrtpIce)->Unit(benchmark::kMicrosecond);

// A peer's offer taken by a new call: parsed, accepted, answered and written.
void BM_AcceptOffer(benchmark::State& state) {
    static const char* const files[] = {"offer-g711.sdp", "offer-srtp-mandatory.sdp",
                                        "offer-srtp-mandatory-ice-video.sdp"};
    const int variant = static_cast<int>(state.range(0));
    const std::string offer = calltest::fixtureText(files[variant]);
    auto core = std::make_shared<UserAgent::Impl>(benchConfig(variant == kPlain ? kPlain : kSrtp));
    for (auto _ : state) {
        Call call;
        call.id = 1;
        auto sdp = parseSdp(offer, nullptr);
        if (!sdp || core->acceptOffer(call, *sdp) != 0) {
            state.SkipWithError("offer refused");
            break;
        }
        const std::string answer = core->buildAnswer(call, SdpDirection::SendRecv).toString();
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetLabel(files[variant]);
}
BENCHMARK(BM_AcceptOffer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A hostile offer: the largest that still parses (one stream of 128 formats
// with 512 rtpmaps, PCMU last) taken by a new call, and one of a single
// format listed 9,000 times with 3,000 attributes (one datagram), refused as
// it is read.
void BM_HostileOffer(benchmark::State& state) {
    const bool refused = state.range(0) != 0;
    std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP";
    if (refused) {
        for (int i = 0; i < 9000; ++i) offer += " 0";
        offer += "\r\n";
        for (int i = 0; i < 3000; ++i) offer += "a=x-" + std::to_string(i) + "\r\n";
    } else {
        for (int i = 0; i < static_cast<int>(kMaxSdpFormats); ++i) offer += " " + std::to_string((i + 1) % 128);
        offer += "\r\n";
        for (int i = 0; i < static_cast<int>(kMaxSdpAttributes); ++i) {
            offer += "a=rtpmap:" + std::to_string(1 + i % 127) + " X" + std::to_string(i) + "/8000\r\n";
        }
    }
    auto core = std::make_shared<UserAgent::Impl>(benchConfig(kPlain));
    for (auto _ : state) {
        Call call;
        call.id = 1;
        auto sdp = parseSdp(offer, nullptr);
        if (sdp.has_value() == refused || (sdp && core->acceptOffer(call, *sdp) != 0)) {
            state.SkipWithError("unexpected outcome");
            break;
        }
    }
    state.SetLabel(refused ? "9000 formats, 3000 attributes, refused" : "at the bounds, taken");
    state.counters["sdp_bytes"] = static_cast<double>(offer.size());
}
BENCHMARK(BM_HostileOffer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double heapInUseBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Calls with their media running against a peer's SDP: heap per call record,
// counting its RTP session, media session (codec, jitter buffer), SRTP
// session and ICE agent.
void BM_MemoryPerCallWithMedia(benchmark::State& state) {
    constexpr int kCalls = 50;
    const int variant = static_cast<int>(state.range(0));
    static const char* const files[] = {"offer-g711.sdp", "offer-srtp-optional.sdp", "offer-ice.sdp"};
    UserAgent agent(benchConfig(variant));
    agent.start();
    auto& core = *agent.core();
    const SdpSession offer = calltest::fixture(files[variant]);
    double perCall = 0;
    for (auto _ : state) {
        const double before = heapInUseBytes();
        std::vector<int> ids = core.loop.invoke([&] {
            std::vector<int> made;
            for (int i = 0; i < kCalls; ++i) {
                Call& call = calltest::addCall(core);
                made.push_back(call.id);
                core.openRtpSession(call);
                if (variant == kSrtpIce) core.setupIce(call, false, {});
            }
            return made;
        });
        calltest::eventually([&] {
            return core.loop.invoke([&] {
                for (int id : ids) {
                    if (variant == kSrtpIce && !core.findCall(id)->iceGatheringDone) return false;
                }
                return true;
            });
        });
        // Sent nowhere: every stream is held, so the sessions run without traffic.
        SdpSession held = offer;
        held.media.at(0).setDirection(SdpDirection::Inactive);
        core.loop.invoke([&] {
            for (int id : ids) {
                Call& call = *core.findCall(id);
                core.acceptOffer(call, held);
                core.startMedia(call);
            }
        });
        perCall = (heapInUseBytes() - before) / kCalls;
        core.loop.invoke([&] {
            for (int id : ids) core.endCall(*core.findCall(id), 200, "done");
        });
    }
    state.SetLabel(variantName(variant));
    state.counters["heap_bytes_per_call"] = perCall;
    agent.stop();
}
BENCHMARK(BM_MemoryPerCallWithMedia)->Arg(kPlain)->Arg(kSrtp)->Arg(kSrtpIce)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvsip
