// ICE with linphone as the far phone: linphone calls us with ICE on and a
// STUN server (coturn) on loopback, while our STUN server answers as through
// a NAT, so that we offer host and server-reflexive candidates and default to
// the latter. Once linphone's checks have completed it sends a re-INVITE, and
// our 200 names only the candidate of each selected pair, with c= and m= at
// the RTP one, while audio goes on both ways. Runs in a network namespace of
// its own, so that nothing either side gathers or checks leaves the machine.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IncomingTestSupport.h"
#include "NatStunServer.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "media/tests/peer/CoturnPeer.h"

namespace qvsip {
namespace {
namespace linphone_ice_peer_test {

using namespace std::chrono_literals;

const char* kLinphone = "/usr/bin/linphone-daemon";
constexpr const char* kInsideVariable = "VELMORA_LINPHONE_NAMESPACE";
constexpr auto kBound = 20s;
constexpr uint16_t kLinphoneSipPort = 25260;
// linphone gathers no loopback candidate: the namespace gets one address on a
// veth pair of its own, which never leaves it.
constexpr const char* kPrelude =
    "ip link add velmora-a type veth peer name velmora-b && ip addr add 198.51.100.7/24 dev velmora-a && "
    "ip link set velmora-a up && ip link set velmora-b up";

// Without auto_net_state_mon=0 linphone takes a machine whose only address is
// loopback for one without network and opens no SIP socket at all.
void writeConfig(const std::string& folder) {
    std::ofstream(folder + "/linphonerc") << "[sip]\nbind_address=127.0.0.1\nsip_port=" << kLinphoneSipPort
                                          << "\nsupported=replaces\nauto_net_state_mon=0\n"
                                          << "[rtp]\naudio_rtp_port=25270-25299\n"
                                          << "[sound]\nechocancellation=0\n"
                                          << "[storage]\nuri=" << folder << "/linphone.db\n";
}

// linphone-daemon's command socket: one command at a time, each answer read
// up to its blank line, every wait bounded.
class Commands {
public:
    bool connect(const std::string& path, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(path)) {
                fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    timeval timeout{0, 200000};
                    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                    return true;
                }
                ::close(fd_);
                fd_ = -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~Commands() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The answer's text; empty when none came within the bound.
    std::string run(const std::string& command, std::chrono::milliseconds bound = 5s) {
        const std::string line = command + "\n";
        if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + bound;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (answer.find("Status:") != std::string::npos && answer.size() >= 2 &&
                answer.compare(answer.size() - 2, 2, "\n\n") == 0) {
                break;
            }
        }
        return answer;
    }

private:
    int fd_ = -1;
};

// The end of linphone's own log, for the failure messages.
std::string logTail(const std::string& folder) {
    std::ifstream in(folder + "/log.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

double energy(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Both ways after the re-offer, judged in media time: we talk (a 1000 Hz
// tone) until linphone's tone has reached our playout for 400 ms in a row and
// an RTCP report of linphone's about our stream has come in (or moved on from
// the one there was before), or the bound passes. Nothing was sent before.
struct BothWays {
    bool heard = false;
    bool reported = false;
    size_t samples = 0;  // of playout read
    double loudest = 0;  // energy of the loudest 400 ms window
};

BothWays talkAndListen(MediaSession& media, std::chrono::milliseconds bound) {
    BothWays result;
    const RtpStats before = media.rtpSession().stats();
    std::vector<int16_t> heard;
    std::vector<int16_t> block(80);
    std::vector<int16_t> talk(80);
    uint32_t n = 0;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + bound;
    while (std::chrono::steady_clock::now() < end && !(result.heard && result.reported)) {
        for (auto& sample : talk) {
            sample = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * n++ / 8000));
        }
        media.writeAudio(talk.data(), talk.size());
        if (media.readAudio(block.data(), block.size()) > 0) {
            heard.insert(heard.end(), block.begin(), block.end());
            if (heard.size() >= 3200) {
                result.loudest = std::max(result.loudest, energy(std::vector<int16_t>(heard.end() - 3200, heard.end())));
            }
            result.heard = result.loudest > 1000;
        }
        result.samples = heard.size();
        const RtpStats stats = media.rtpSession().stats();
        result.reported = stats.hasRemoteReport && stats.packetsSent > 0 &&
                          (!before.hasRemoteReport || stats.remoteReport != before.remoteReport);
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return result;
}

// What the call looked like once linphone's re-INVITE was answered.
struct AfterReinvite {
    bool answered = false;
    SdpSession ours;    // our 200's SDP
    SdpSession theirs;  // linphone's re-offer
    IceAgent::Description ice;
};

TEST(LinphoneIce, ReinviteAfterIceIsAnsweredWithTheSelectedCandidateOnly) {
    if (!test::PeerProcess::installed(kLinphone)) GTEST_SKIP() << "linphone-daemon is not installed";
    if (!test::Coturn::available()) GTEST_SKIP() << "turnserver is not installed";
    if (std::getenv(kInsideVariable) == nullptr) {
        if (!test::canUnshare()) GTEST_SKIP() << "needs root, unshare and ip for a loopback-only namespace";
        std::string output;
        const int code = test::rerunInNamespace("LinphoneIce.*", {"--net"}, kPrelude, kInsideVariable, output, 120s);
        EXPECT_EQ(code, 0) << output;
        return;
    }

    test::Coturn coturn;
    ASSERT_TRUE(coturn.start(false)) << coturn.output();
    const std::string stun = "127.0.0.1:" + std::to_string(coturn.port());
    test::NatStunServer nat("127.0.0.77");
    ASSERT_TRUE(nat.start());

    UserAgentConfig config = incomingtest::loopbackConfig();
    config.t1 = 500ms;
    config.t2 = 4000ms;
    config.iceEnabled = true;
    config.ice.stunServers = {"127.0.0.1:" + std::to_string(nat.port())};
    incomingtest::Rig rig(config);
    ASSERT_TRUE(rig.started);
    rig.listener->setOnIncoming([&](const CallInfo& info) { rig.ua.answerCall(info.id); });

    test::PeerProcess linphone("velmora-linphone-ice");
    const std::string folder = linphone.folder();
    writeConfig(folder);
    test::writeTone(folder + "/tone.wav", 30, 440);
    // Its other files go under HOME; the pipe name is taken relative to /tmp.
    ASSERT_TRUE(linphone.start("/usr/bin/env", {"HOME=" + folder, kLinphone, "--config", folder + "/linphonerc",
                                                "--log", folder + "/log.txt", "--pipe", ".." + folder + "/pipe",
                                                "--disable-stats-events"}));
    Commands commands;
    ASSERT_TRUE(commands.connect(folder + "/pipe", kBound)) << linphone.output();
    ASSERT_NE(commands.run("firewall-policy ice " + stun).find("Status: Ok"), std::string::npos);
    const uint16_t ourPort = rig.ua.localAddress(TransportKind::UDP).port();
    ASSERT_NE(commands.run("call sip:alice@127.0.0.1:" + std::to_string(ourPort)).find("Status: Ok"),
              std::string::npos);

    const auto info = rig.listener->waitIncoming(1, kBound);
    ASSERT_TRUE(info) << logTail(folder);
    ASSERT_TRUE(rig.listener->waitState(info->id, CallState::Connected, kBound));
    const auto firstOffer = rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(info->id)->remoteSdp; });
    ASSERT_TRUE(firstOffer && firstOffer->media.size() == 1);
    ASSERT_TRUE(sdpAttribute(*firstOffer, firstOffer->media[0], "ice-ufrag")) << firstOffer->toString();

    // linphone re-offers once its checks have completed.
    AfterReinvite after;
    calltest::eventually(
        [&] {
            after = rig.onLoop([&](UserAgent::Impl& core) {
                AfterReinvite now;
                const auto* call = core.findCall(info->id);
                if (!call || !call->remoteSdp || !call->localSdp || !call->iceAgent ||
                    call->remoteSdp->sessionVersion == firstOffer->sessionVersion) {
                    return now;
                }
                now.answered = true;
                now.ours = *call->localSdp;
                now.theirs = *call->remoteSdp;
                now.ice = call->iceAgent->describe();
                return now;
            });
            return after.answered;
        },
        kBound);
    ASSERT_TRUE(after.answered) << "no re-INVITE from linphone\n" << logTail(folder);
    ASSERT_TRUE(after.ice.concluded) << after.theirs.toString();
    ASSERT_TRUE(after.ice.rtp);

    const SdpMedia& media = after.ours.media.at(0);
    const auto candidates = calltest::sdpCandidates(media);
    EXPECT_EQ(candidates, after.ice.candidates) << after.ours.toString();
    EXPECT_EQ(candidates.size(), after.ice.rtcp ? 2u : 1u) << after.ours.toString();
    EXPECT_GT(rig.onLoop([&](UserAgent::Impl& core) { return core.findCall(info->id)->iceAgent->localCandidates().size(); }),
              candidates.size());
    EXPECT_EQ(after.ours.connectionAddr, after.ice.rtp->address.ipString());
    EXPECT_EQ(media.port, after.ice.rtp->address.port());
    if (after.ice.rtcp) {
        EXPECT_EQ(media.attribute("rtcp"), std::to_string(after.ice.rtcp->address.port()) + " IN IP4 " +
                                               after.ice.rtcp->address.ipString());
    }
    // The pair linphone selected ends at our candidate.
    const auto named = after.theirs.media.at(0).attribute("remote-candidates");
    ASSERT_TRUE(named) << after.theirs.toString();
    EXPECT_EQ(named->rfind("1 " + after.ice.rtp->address.ipString() + " " +
                               std::to_string(after.ice.rtp->address.port()), 0),
              0u)
        << *named;

    // Audio keeps going both ways over the selected pair after the re-offer.
    // linphone's in-call player works only once its re-offer has completed
    // (and says Ok even when it ignored the command), so its tone starts then.
    ASSERT_TRUE(calltest::eventually(
        [&] { return commands.run("call-status").find("StreamsRunning") != std::string::npos; }, kBound));
    ASSERT_NE(commands.run("incall-player-start " + folder + "/tone.wav").find("Status: Ok"), std::string::npos);
    const auto media0 = rig.ua.callMedia(info->id);
    ASSERT_TRUE(media0);
    const BothWays flow = talkAndListen(*media0, 2 * kBound);
    EXPECT_TRUE(flow.heard) << flow.samples << " samples read, loudest " << flow.loudest << "\n" << logTail(folder);
    EXPECT_TRUE(flow.reported) << logTail(folder);
    EXPECT_EQ(rig.ua.callInfo(info->id)->state, CallState::Connected);

    rig.ua.hangupCall(info->id);
    EXPECT_TRUE(rig.listener->waitState(info->id, CallState::Terminated, kBound)) << logTail(folder);
    commands.run("quit", 2s);
    linphone.stop();
}

}  // namespace linphone_ice_peer_test
}  // namespace
}  // namespace qvsip
