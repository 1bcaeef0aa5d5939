// One engine against baresip as the far phone: baresip answers by itself,
// plays a WAV file as its microphone (its aufile module) and dumps what it
// decodes into another (its sndfile module; its player is a bridge to
// nowhere); the engine's virtual device does the same on our side. The tone
// crosses both ways at its frequency and level.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "EngineTestSupport.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsoftphone {
namespace {
namespace baresip_call_test {

using namespace test;
using qvsip::test::PeerProcess;

const char* kBaresip = "/usr/bin/baresip";
const char* kSox = "/usr/bin/sox";

// Samples of a 16-bit 8000 Hz mono raw file.
std::vector<short> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<short> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return samples;
}

bool runSox(const std::vector<std::string>& args) {
    PeerProcess sox("velmora-sox");
    return sox.start(kSox, args) && sox.wait() == 0;
}

TEST(BaresipPeer, ToneCrossesBothWays) {
    if (!PeerProcess::installed(kBaresip) || !PeerProcess::installed(kSox))
        GTEST_SKIP() << "baresip or sox is not installed";

    PeerProcess baresip("velmora-baresip");
    const std::string folder = baresip.folder();
    ASSERT_FALSE(folder.empty());
    // baresip's microphone: 440 Hz at a quarter of full scale.
    ASSERT_TRUE(runSox({"-n", "-r", "8000", "-c", "1", "-b", "16", folder + "/tone.wav", "synth", "60", "sine", "440",
                        "vol", "0.25"}));
    const auto ports = qvsip::test::startBaresip(baresip, [&](const qvsip::test::BaresipPorts& block) {
        {
            std::ofstream config(folder + "/config");
            config << "poll_method\t\tepoll\n"
                   << "sip_listen\t\t127.0.0.1:" << block.sip << "\n"
                   << "net_interface\t\t127.0.0.1\n"
                   << "audio_player\t\taubridge,nowhere\n"
                   << "audio_source\t\taufile," << folder << "/tone.wav\n"
                   << "audio_alert\t\taubridge,nowhere\n"
                   << "rtp_ports\t\t" << block.rtpRange() << "\n"
                   << "rtcp_mux\t\tno\n"
                   << "snd_path\t\t" << folder << "\n"
                   << "module_path\t\t/usr/lib/baresip/modules\n"
                   << "module\t\t\tg711.so\n"
                   << "module\t\t\taufile.so\n"
                   << "module\t\t\taubridge.so\n"
                   << "module\t\t\tsndfile.so\n"
                   << "module_tmp\t\tuuid.so\n"
                   << "module_tmp\t\taccount.so\n";
            std::ofstream(folder + "/accounts") << "<sip:bob@127.0.0.1>;regint=0;answermode=auto\n";
        }
        return baresip.start(kBaresip, {"-f", folder, "-t", "60"});
    });
    ASSERT_TRUE(ports) << baresip.output();
    const uint16_t port = ports->sip;

    AudioTap tap;
    auto events = std::make_shared<EventLog>();
    SoftphoneEngine engine(tap.device());
    engine.setListener(events);
    ASSERT_TRUE(engine.start(loopbackConfig()));
    tap.setGenerator(sineGenerator(1000, 0.5));
    const int id = engine.makeCall("sip:bob@127.0.0.1:" + std::to_string(port));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events->waitForState(id, CallState::Connected)) << baresip.output();

    // baresip to us.
    tap.nextPlayed(4000);
    // Judged on the steady part: a block starved on a loaded machine is a gap,
    // not a wrong tone.
    const auto heard = steadyTone(tap.nextPlayed(8000), 440);
    EXPECT_NEAR(heard.amplitude, 0.25, 0.03);
    EXPECT_GT(heard.snrDb, 25);

    // Us to baresip: three seconds more, then hang up so it closes its dump.
    tap.nextPlayed(24000);
    ASSERT_TRUE(engine.hangupCall(-1));
    ASSERT_TRUE(events->waitForState(id, CallState::Terminated));
    baresip.stop();
    std::string dump;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("dump-") && name.ends_with("-dec.wav")) dump = entry.path().string();
    }
    ASSERT_FALSE(dump.empty()) << baresip.output();
    const std::string raw = folder + "/heard.raw";
    ASSERT_TRUE(runSox({"--ignore-length", dump, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r",
                        "8000", raw}));
    const auto received = readRaw(raw);
    ASSERT_GT(received.size(), 16000u);
    // A second from the middle, away from the start and the end of the call.
    const size_t from = received.size() / 2 - 4000;
    const std::vector<short> middle(received.begin() + static_cast<std::ptrdiff_t>(from),
                                    received.begin() + static_cast<std::ptrdiff_t>(from + 8000));
    const auto sent = steadyTone(middle, 1000);
    EXPECT_NEAR(sent.amplitude, 0.5, 0.05);
    EXPECT_GT(sent.snrDb, 25);
}

}  // namespace baresip_call_test
} // namespace
} // namespace qvsoftphone
