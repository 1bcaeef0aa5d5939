// Offers from baresip, answered by our offer/answer and media code: baresip
// takes the answer (audio, and a refused video line where it offered video)
// and its audio reaches our media session, in plain RTP and in SRTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "foundation/UdpSocket.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip {
namespace {
namespace call_baresip_peer_test {

using namespace std::chrono_literals;
using calltest::Call;

const char* kBaresip = "/usr/bin/baresip";

// 10 s of a 440 Hz tone, 8000 Hz mono 16-bit, for baresip's microphone.
void writeTone(const std::string& path) {
    const uint32_t samples = 80000;
    std::vector<int16_t> pcm(samples);
    for (uint32_t i = 0; i < samples; ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 8000));
    }
    test::writeWav(path, pcm);
}

void writeBaresipConfig(const std::string& folder, const test::BaresipPorts& ports, bool video,
                        const std::string& accountParams) {
    std::ofstream config(folder + "/config");
    config << "poll_method\t\tepoll\n"
           << "sip_listen\t\t127.0.0.1:" << ports.sip << "\n"
           << "net_interface\t\t127.0.0.1\n"
           << "audio_player\t\taufile," << folder << "/heard.wav\n"
           << "audio_source\t\taufile," << folder << "/tone.wav\n"
           << "audio_alert\t\taufile," << folder << "/alert.wav\n"
           << "video_source\t\tfakevideo,nil\nvideo_display\t\tfakevideo,nil\n"
           << "rtp_ports\t\t" << ports.rtpRange() << "\nrtcp_mux\t\tno\n"
           << "module_path\t\t/usr/lib/baresip/modules\n"
           << "module\t\t\tg711.so\nmodule\t\t\taufile.so\nmodule\t\t\tsrtp.so\n"
           << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\nmodule_app\t\tmenu.so\n";
    if (video) config << "module\t\t\tvp8.so\nmodule\t\t\tfakevideo.so\n";
    std::ofstream(folder + "/accounts") << "<sip:alice@127.0.0.1>;regint=0" << accountParams << "\n";
}

// The next SIP message on the socket within the bound.
std::optional<SipMessage> receive(UdpSocket& socket, SocketAddress& from, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buffer[8192];
    while (std::chrono::steady_clock::now() < end) {
        const int size = socket.recvFrom(buffer, sizeof buffer, from, 100);
        if (size <= 0) continue;
        if (auto message = SipMessage::parse(std::string_view(buffer, static_cast<size_t>(size)))) return message;
    }
    return std::nullopt;
}

double energy(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

struct BaresipCase {
    const char* name;
    bool video;
    const char* accountParams;
    int srtpMode;
};

TEST(CallBaresip, TakesOurAnswerAndSendsUsItsAudio) {
    if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    const BaresipCase cases[] = {
        {"audio and video, RTP", true, "", 0},
        {"audio and video, SRTP mandatory", true, ";mediaenc=srtp-mand", 1},
        {"audio, SRTP optional", false, ";mediaenc=srtp", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentConfig config = calltest::loopbackConfig();
        config.srtpMode = c.srtpMode;
        auto core = std::make_shared<UserAgent::Impl>(std::move(config));

        UdpSocket sip;
        ASSERT_TRUE(sip.open(false));
        ASSERT_TRUE(sip.bind(*SocketAddress::parse("127.0.0.1", 0)));
        const uint16_t ourPort = sip.localAddress().port();

        test::PeerProcess baresip("velmora-baresip-call");
        writeTone(baresip.folder() + "/tone.wav");
        ASSERT_TRUE(test::startBaresip(baresip, [&](const test::BaresipPorts& block) {
            writeBaresipConfig(baresip.folder(), block, c.video, c.accountParams);
            return baresip.start(kBaresip, {"-f", baresip.folder(), "-t", "15", "-e",
                                            "/dial sip:bob@127.0.0.1:" + std::to_string(ourPort)});
        })) << baresip.output();

        SocketAddress from;
        auto invite = receive(sip, from, 15s);
        ASSERT_TRUE(invite && invite->method == "INVITE") << baresip.output();
        auto offer = parseSdp(invite->body, nullptr);
        ASSERT_TRUE(offer);
        ASSERT_EQ(offer->media.size(), c.video ? 2u : 1u);

        Call& call = calltest::addCall(*core);
        ASSERT_TRUE(core->openRtpSession(call));
        ASSERT_EQ(core->acceptOffer(call, *offer), 0);
        const SdpSession answer = core->buildAnswer(call, answerDirection(firstAudioMedia(*offer)->direction(), false));
        ASSERT_EQ(answer.media.size(), offer->media.size());
        core->startMedia(call);
        ASSERT_TRUE(call.media);

        SipMessage ok = SipMessage::createResponse(*invite, 200, "", "bobtag1");
        ok.addHeader("Contact", "<sip:bob@127.0.0.1:" + std::to_string(ourPort) + ">");
        ok.setBody(answer.toString(), "application/sdp");
        const std::string okText = ok.toString();
        bool acked = false;
        for (int attempt = 0; attempt < 10 && !acked; ++attempt) {
            ASSERT_TRUE(sip.sendTo(okText.data(), okText.size(), from));
            SocketAddress source;
            if (auto next = receive(sip, source, 500ms)) {
                acked = next->method == "ACK";
                ASSERT_NE(next->method, "BYE") << "baresip hung up on our answer\n" << baresip.output();
            }
        }
        ASSERT_TRUE(acked) << baresip.output();

        // Its tone reaches our playout.
        std::vector<int16_t> heard;
        std::vector<int16_t> block(80);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && (heard.size() < 4000 || energy(heard) < 1000)) {
            if (call.media->readAudio(block.data(), block.size()) > 0) heard.insert(heard.end(), block.begin(), block.end());
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(energy(heard), 1000) << "heard " << heard.size() << " samples\n" << baresip.output();
        EXPECT_EQ(call.media->rtpSession().isSrtpActive(), c.srtpMode != 0);
        EXPECT_EQ(call.media->rtpSession().stats().packetsDropped, 0u);

        core->endCall(call, 200, "done");
        baresip.kill();
    }
}

}  // namespace call_baresip_peer_test
}  // namespace
}  // namespace qvsip
