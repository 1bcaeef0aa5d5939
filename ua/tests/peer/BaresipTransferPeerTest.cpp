// baresip as the far phone: RFC 4733 digits both ways, and a blind transfer
// of a call with baresip to a second baresip instance.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "foundation/UdpSocket.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/tests/peer/BaresipPorts.h"

namespace qvsip {
namespace {
namespace baresip_transfer_peer_test {

using namespace std::chrono_literals;
using transfertest::TransferRig;

const char* kBaresip = "/usr/bin/baresip";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// A baresip that answers every call at once, with a UDP console for keys.
struct Baresip {
    explicit Baresip(const std::string& user) : process("velmora-baresip-xfer") {
        const std::string folder = process.folder();
        test::writeWav(folder + "/silence.wav", std::vector<int16_t>(80000, 0));
        const auto ports = test::startBaresip(process, [&](const test::BaresipPorts& block) {
            std::ofstream config(folder + "/config");
            config << "poll_method\t\tepoll\n"
                   << "sip_listen\t\t127.0.0.1:" << block.sip << "\n"
                   << "net_interface\t\t127.0.0.1\n"
                   << "audio_player\t\taufile," << folder << "/heard.wav\n"
                   << "audio_source\t\taufile," << folder << "/silence.wav\n"
                   << "audio_alert\t\taufile," << folder << "/alert.wav\n"
                   << "rtp_ports\t\t" << block.rtpRange() << "\nrtcp_mux\t\tno\n"
                   << "cons_listen\t\t127.0.0.1:" << block.control << "\n"
                   << "module_path\t\t/usr/lib/baresip/modules\n"
                   << "module\t\t\tg711.so\nmodule\t\t\taufile.so\nmodule\t\t\tcons.so\n"
                   << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\nmodule_app\t\tmenu.so\n";
            config.close();
            std::ofstream(folder + "/accounts") << "<sip:" << user << "@127.0.0.1>;regint=0;answermode=auto\n";
            return process.start(kBaresip, {"-v", "-f", folder, "-t", "40"});
        });
        started = ports.has_value();
        if (ports) {
            sipPort = ports->sip;
            consolePort = ports->control;
        }
    }
    ~Baresip() { process.stop(); }

    std::string uri(const std::string& user) const { return "sip:" + user + "@127.0.0.1:" + std::to_string(sipPort); }
    bool ready() {
        return test::waitUntil([&] { return test::udpPortListed(sipPort) && test::udpPortListed(consolePort); },
                               10000ms);
    }
    // Keys pressed at baresip's console, each held for a moment and then
    // released (0x04), since a held key keeps its DTMF event going.
    void press(const std::string& keys) {
        UdpSocket socket;
        socket.open(false);
        const auto to = *SocketAddress::parse("127.0.0.1", consolePort);
        const char release = 0x04;
        for (char key : keys) {
            socket.sendTo(&key, 1, to);
            std::this_thread::sleep_for(150ms);
            socket.sendTo(&release, 1, to);
            std::this_thread::sleep_for(150ms);
        }
    }
    bool saw(const std::string& text) const { return process.output().find(text) != std::string::npos; }

    test::PeerProcess process;
    uint16_t sipPort = 0;
    uint16_t consolePort = 0;
    bool started = false;
};

class BaresipTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    }
};

// Our media is fed silence in 10 ms blocks while waiting, as the engine's
// audio path would, so our RFC 4733 events have an RTP stream to ride.
bool pumpUntil(MediaSession& media, const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    std::vector<int16_t> silence(80, 0), out(80);
    const auto end = std::chrono::steady_clock::now() + bound;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        media.writeAudio(silence.data(), silence.size());
        media.readAudio(out.data(), out.size());
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return done();
}

TEST_F(BaresipTransfer, Rfc4733DigitsBothWays) {
    Baresip far("alice");
    ASSERT_TRUE(far.started && far.ready()) << far.process.output();
    TransferRig rig;
    ASSERT_TRUE(rig.started);
    const int id = rig.ua.makeCall(1, far.uri("alice"));
    ASSERT_NE(id, -1);
    ASSERT_TRUE(rig.events->waitState(id, CallState::Connected, kBound)) << far.process.output();
    const auto media = rig.ua.callMedia(id);
    ASSERT_TRUE(media);
    ASSERT_GE(media->telephoneEventPayloadType(), 0);

    ASSERT_TRUE(rig.ua.sendDtmf(id, "159", DtmfMethod::Auto));
    EXPECT_TRUE(pumpUntil(*media, [&] {
        return far.saw("received event: '1'") && far.saw("received event: '5'") && far.saw("received event: '9'");
    })) << far.process.output();

    far.press("4#");
    EXPECT_TRUE(pumpUntil(*media, [&] { return rig.events->digitText() == "4#"; })) << rig.events->digitText()
                                                                                   << far.process.output();
    EXPECT_TRUE(rig.events->digits().empty() || rig.events->digits()[0].callId == id);
    rig.ua.hangupCall(id);
    EXPECT_TRUE(rig.events->waitState(id, CallState::Terminated, kBound));
}

// We transfer our call with one baresip to another: the first places the
// call, its NOTIFYs reach us, and the final 200 ends our call with BYE.
TEST_F(BaresipTransfer, BlindTransferToASecondBaresip) {
    Baresip first("alice");
    Baresip second("carol");
    ASSERT_TRUE(first.started && first.ready()) << first.process.output();
    ASSERT_TRUE(second.started && second.ready()) << second.process.output();
    TransferRig rig;
    ASSERT_TRUE(rig.started);
    const int id = rig.ua.makeCall(1, first.uri("alice"));
    ASSERT_NE(id, -1);
    ASSERT_TRUE(rig.events->waitState(id, CallState::Connected, kBound)) << first.process.output();

    ASSERT_TRUE(rig.ua.transferCall(id, second.uri("carol")));
    ASSERT_TRUE(rig.events->waitState(id, CallState::Terminated, kBound)) << first.process.output();
    const auto statuses = rig.events->statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().status, 202);
    EXPECT_EQ(statuses.back().status, 200);
    EXPECT_TRUE(statuses.back().final);
    // The second baresip took the call from the first.
    EXPECT_TRUE(test::waitUntil([&] { return second.saw("Call established"); }, 10000ms))
        << second.process.output();
}

}  // namespace baresip_transfer_peer_test
}  // namespace
}  // namespace qvsip
