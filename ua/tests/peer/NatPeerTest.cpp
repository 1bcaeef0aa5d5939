// Calls through a real NAT: the phone in a "home" network namespace behind a
// "router" namespace whose kernel masquerades it (UDP mappings time out after
// 30 s), a STUN server (coturn) and a far phone without ICE (baresip) in a
// "public" namespace. With STUN set, every description of the call must name
// the address the NAT maps our media to; audio is counted in RTP packets both
// ways, in calls both ways, before and after a hold and resume.
//
// The test program sets up the namespaces as root and runs itself again inside
// the home one, where the user agent lives; the peers run in the public one.
// SIP alone is forwarded to the phone, and the public side sends what it
// addresses to the phone's private contact to the router, as a provider that
// fixes the contact of a phone behind a NAT does; media sent to the private
// address reaches the router and is dropped there, as unasked traffic.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IncomingTestSupport.h"
#include "WavFile.h"
#include "foundation/tests/PeerProcess.h"
#include "media/tests/peer/CoturnPeer.h"
#include "ua/tests/peer/BaresipControl.h"

namespace qvsip {
namespace {
namespace nat_peer_test {

using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "VELMORA_NAT_INSIDE";
constexpr const char* kPublicVariable = "VELMORA_NAT_PUBLIC";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kIptables = "/usr/sbin/iptables-nft";
constexpr const char* kPhoneAddress = "192.168.1.2";
constexpr const char* kRouterPublic = "203.0.113.1";
constexpr const char* kFarAddress = "203.0.113.2";
constexpr uint16_t kSipPort = 5060;
constexpr auto kBound = 15s;

// The three namespaces of one run, named after this process; deleted with it.
class Namespaces {
public:
    Namespaces() : prefix_("vnat" + std::to_string(getpid())) {}
    ~Namespaces() {
        for (const char* name : {"-home", "-router", "-public"}) test::runShell(std::string(kIp) + " netns del " + prefix_ + name);
    }
    std::string name(const char* part) const { return prefix_ + "-" + part; }

    bool build(std::string& output) {
        const std::string home = name("home");
        const std::string router = name("router");
        const std::string pub = name("public");
        const std::string ip = kIp;
        const std::string inRouter = ip + " netns exec " + router + " ";
        const std::string inPublic = ip + " netns exec " + pub + " ";
        const std::string script =
            "set -e\n" + ip + " netns add " + home + "\n" + ip + " netns add " + router + "\n" + ip + " netns add " +
            pub + "\n" + ip + " -n " + home + " link add lan type veth peer name lan0 netns " + router + "\n" + ip +
            " -n " + router + " link add wan type veth peer name wan0 netns " + pub + "\n" + ip + " -n " + home +
            " addr add " + kPhoneAddress + "/24 dev lan\n" + ip + " -n " + home + " link set lan up\n" + ip + " -n " +
            home + " link set lo up\n" + ip + " -n " + home + " route add default via 192.168.1.1\n" + ip + " -n " +
            router + " addr add 192.168.1.1/24 dev lan0\n" + ip + " -n " + router + " addr add " + kRouterPublic +
            "/24 dev wan\n" + ip + " -n " + router + " link set lan0 up\n" + ip + " -n " + router +
            " link set wan up\n" + ip + " -n " + router + " link set lo up\n" + ip + " -n " + pub + " addr add " +
            kFarAddress + "/24 dev wan0\n" + ip + " -n " + pub + " link set wan0 up\n" + ip + " -n " + pub +
            " link set lo up\n" + ip + " -n " + pub + " route add 192.168.1.0/24 via " + kRouterPublic + "\n" +
            inRouter +
            "sysctl -q -w net.ipv4.ip_forward=1 net.netfilter.nf_conntrack_udp_timeout=30 "
            "net.netfilter.nf_conntrack_udp_timeout_stream=30\n" +
            inRouter + kIptables + " -t nat -A POSTROUTING -s 192.168.1.0/24 -o wan -j MASQUERADE\n" + inRouter +
            kIptables + " -t nat -A PREROUTING -i wan -p udp --dport " + std::to_string(kSipPort) + " -j DNAT --to " +
            kPhoneAddress + ":" + std::to_string(kSipPort) + "\n" + inRouter + kIptables +
            " -A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED,DNAT -j ACCEPT\n" + inRouter + kIptables +
            " -A FORWARD -i wan -j DROP\n" + inRouter + kIptables +
            " -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n" + inRouter + kIptables +
            " -A INPUT -i wan -j DROP\n" + inPublic + kIptables + " -t nat -A OUTPUT -d " + kPhoneAddress +
            " -p udp --dport " + std::to_string(kSipPort) + " -j DNAT --to " + kRouterPublic + ":" +
            std::to_string(kSipPort) + "\n";
        return test::runShell(script, &output);
    }

private:
    std::string prefix_;
};

// (The router drops what comes unasked to its own address too: media of the
// far end that comes before ours would otherwise hold the port the NAT maps
// ours to, and the NAT would pick another.)

std::string publicNamespace() {
    const char* ns = std::getenv(kPublicVariable);
    return ns != nullptr ? ns : "";
}

// A program in the public namespace, stopped by its pid (ip netns exec execs it).
bool startInPublic(test::PeerProcess& process, const std::string& program, std::vector<std::string> args) {
    const char* ns = std::getenv(kPublicVariable);
    if (ns == nullptr) return false;
    args.insert(args.begin(), {"netns", "exec", ns, program});
    return process.start(kIp, std::move(args));
}

constexpr test::BaresipPorts kFarPorts{.sip = 5070, .control = 4444, .rtpFirst = 10000, .rtpLast = 10100};

// One command to baresip's control port (through the NAT).
bool command(const std::string& name, const std::string& params = "") {
    return test::baresipCommand(kFarAddress, kFarPorts.control, name, params);
}

// The phone side: the user agent on the home address, STUN through the NAT.
struct Phone {
    explicit Phone(uint16_t stunPort) : ua(config(stunPort)), listener(std::make_shared<incomingtest::CallListener>()) {
        ua.setListener(listener);
        started = ua.start();
        LineConfig line;
        line.user = "alice";
        line.registerEnabled = false;
        lineId = ua.addLine(line);
    }
    ~Phone() { ua.stop(); }
    static UserAgentConfig config(uint16_t stunPort) {
        UserAgentConfig c;
        c.bindAddress = kPhoneAddress;
        c.port = kSipPort;
        c.enableTcp = false;
        c.useDns = false;
        c.iceEnabled = true;
        c.ice.stunServers = {std::string(kFarAddress) + ":" + std::to_string(stunPort)};
        c.t1 = 500ms;
        c.t2 = 4000ms;
        return c;
    }
    UserAgent ua;
    std::shared_ptr<incomingtest::CallListener> listener;
    int lineId = -1;
    bool started = false;
};

struct Counted {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint32_t farHighest = 0;  // the far end's RTCP: the highest sequence it got
};

Counted counted(MediaSession& media) {
    const RtpStats stats = media.rtpSession().stats();
    return {stats.packetsSent, stats.packetsReceived, stats.hasRemoteReport ? stats.remoteReport.extendedHighestSequence : 0};
}

// Speaks and listens for up to `limit` of media time, until both ways have
// carried `packets` more packets than at the start (our count received, the
// far end's RTCP count of what it got); what was counted then.
std::pair<Counted, Counted> talk(MediaSession& media, uint64_t packets, std::chrono::milliseconds limit) {
    Counted before = counted(media);
    std::vector<int16_t> block(160);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 20 < 10 ? 6000 : -6000);
    auto next = std::chrono::steady_clock::now();
    for (auto spoken = 0ms; spoken < limit; spoken += 20ms) {
        media.writeAudio(block.data(), block.size());
        std::vector<int16_t> heard(160);
        media.readAudio(heard.data(), heard.size());
        const Counted now = counted(media);
        // The far end's count starts with its first report.
        if (before.farHighest == 0) before.farHighest = now.farHighest;
        if (now.received >= before.received + packets && now.farHighest >= before.farHighest + packets &&
            before.farHighest != 0) {
            return {before, now};
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    return {before, counted(media)};
}

// The far end heard us and we heard it: `packets` more each way (the far
// end's count needs one RTCP report from before and one after).
void expectAudioBothWays(MediaSession& media, const char* when) {
    SCOPED_TRACE(when);
    constexpr uint64_t kPackets = 50;
    // RTCP comes every few seconds: up to 20 s of media time.
    const auto [before, after] = talk(media, kPackets, 20s);
    EXPECT_GE(after.received - before.received, kPackets) << "RTP packets received";
    EXPECT_GT(after.sent - before.sent, kPackets) << "RTP packets sent";
    EXPECT_NE(before.farHighest, 0u) << "no RTCP report of the far end reached us";
    EXPECT_GE(after.farHighest - before.farHighest, kPackets) << "RTP packets the far end reports";
}

// Outside: builds the namespaces and runs `filter` again inside the home one.
void runInsideHome(const char* filter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {kIp, kIptables, test::kBaresip}) {
        if (!test::PeerProcess::installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!test::Coturn::available()) GTEST_SKIP() << "turnserver is not installed";
    Namespaces spaces;
    std::string output;
    if (!spaces.build(output)) GTEST_SKIP() << "cannot build namespaces and the NAT here: " << output;
    std::vector<std::string> args = test::selfAgainArgs(
        filter, {std::string(kInsideVariable) + "=1", std::string(kPublicVariable) + "=" + spaces.name("public")});
    ASSERT_FALSE(args.empty());
    args.insert(args.begin(), {"netns", "exec", spaces.name("home"), "/usr/bin/env"});
    test::PeerProcess inside("velmora-nat-home");
    ASSERT_TRUE(inside.start(kIp, std::move(args)));
    const int code = inside.wait(240s);
    EXPECT_EQ(code, 0) << inside.output();
}

// Inside: coturn and baresip in the public namespace, stopped by their pids;
// coturn answers through the NAT before start() goes on.
struct PublicSide {
    bool start() {
        if (std::getenv(kPublicVariable) == nullptr || !coturn.start(false)) return false;
        test::writeBaresipConfig(baresip.folder(), kFarAddress, kFarPorts);
        test::writeTone(baresip.folder() + "/tone.wav", 60, 440);
        return startInPublic(baresip, test::kBaresip, {"-f", baresip.folder(), "-t", "120"}) &&
               calltest::eventually([] { return command("uuid"); }, kBound);
    }
    ~PublicSide() {
        if (::testing::Test::HasFailure()) std::cerr << "baresip:\n" << baresip.output() << "\n";
    }
    test::Coturn coturn{kFarAddress, {kIp, "netns", "exec", publicNamespace()}};
    test::PeerProcess baresip{"velmora-nat-baresip"};
};

void holdAndResume(Phone& phone, int callId, MediaSession& media) {
    ASSERT_TRUE(phone.ua.holdCall(callId));
    ASSERT_TRUE(calltest::eventually([&] { return media.direction() == 1; }, kBound));
    ASSERT_TRUE(phone.ua.unholdCall(callId));
    ASSERT_TRUE(calltest::eventually([&] { return media.direction() == 0; }, kBound));
    expectAudioBothWays(media, "after the resume");
}

TEST(NatPeer, IncomingCallFromAFarEndWithoutIceHasAudioBothWays) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsideHome("NatPeer.IncomingCall*");
    PublicSide peers;
    ASSERT_TRUE(peers.start()) << peers.coturn.output() << peers.baresip.output();
    Phone phone(peers.coturn.port());
    ASSERT_TRUE(phone.started);
    phone.listener->setOnIncoming([&](const CallInfo& info) { phone.ua.answerCall(info.id); });
    ASSERT_TRUE(command("dial", std::string("sip:alice@") + kRouterPublic + ":" + std::to_string(kSipPort)));
    const auto info = phone.listener->waitIncoming(1, kBound);
    ASSERT_TRUE(info) << peers.baresip.output();
    ASSERT_TRUE(phone.listener->waitState(info->id, CallState::Connected, kBound)) << peers.baresip.output();
    const auto media = phone.ua.callMedia(info->id);
    ASSERT_TRUE(media);
    expectAudioBothWays(*media, "answered");
    holdAndResume(phone, info->id, *media);
    phone.ua.hangupCall(info->id);
    phone.listener->waitState(info->id, CallState::Terminated, kBound);
}

TEST(NatPeer, OutgoingCallToAFarEndWithoutIceHasAudioBothWaysAfterHold) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsideHome("NatPeer.OutgoingCall*");
    PublicSide peers;
    ASSERT_TRUE(peers.start()) << peers.coturn.output() << peers.baresip.output();
    Phone phone(peers.coturn.port());
    ASSERT_TRUE(phone.started);
    const int callId =
        phone.ua.makeCall(phone.lineId, std::string("sip:bob@") + kFarAddress + ":" + std::to_string(kFarPorts.sip));
    ASSERT_GT(callId, 0);
    // baresip rings; it answers when told, told again on a loaded machine.
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        command("accept");
        answered = phone.listener->waitState(callId, CallState::Connected, 1500ms).has_value();
    }
    ASSERT_TRUE(answered) << peers.baresip.output();
    const auto media = phone.ua.callMedia(callId);
    ASSERT_TRUE(media);
    expectAudioBothWays(*media, "answered");
    holdAndResume(phone, callId, *media);
    phone.ua.hangupCall(callId);
    phone.listener->waitState(callId, CallState::Terminated, kBound);
}

}  // namespace nat_peer_test
}  // namespace
}  // namespace qvsip
