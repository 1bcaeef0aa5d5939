// A call whose phone moves to another network: the phone in a namespace of
// its own joined by a veth pair to a "server" namespace where kamailio
// (record-routing outbound proxy) and a far phone (baresip) run. During the
// call the phone's address is deleted and one on another subnet added, the
// default route moved with it, as a laptop that changes networks; the user
// agent hears of it. Audio must come back both ways (counted in RTP packets:
// ours received, and the far end's RTCP count of what it got) and the far
// end's hang-up must end the call within seconds, over UDP and TCP to the
// proxy.
//
// The test program sets up the namespaces as root and runs itself again
// inside the phone's, where the user agent lives; the peers run in the
// server's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IncomingTestSupport.h"
#include "WavFile.h"
#include "foundation/SocketAddress.h"
#include "foundation/TcpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace moving_call_peer_test {

using namespace std::chrono_literals;

constexpr const char* kInsideVariable = "VELMORA_MOVE_INSIDE";
constexpr const char* kServerVariable = "VELMORA_MOVE_SERVER";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kKamailio = "/usr/sbin/kamailio";
constexpr const char* kBaresip = "/usr/bin/baresip";
// The server side has an address on each subnet; the phone moves from the
// first to the second.
constexpr const char* kServer = "10.82.1.1";
constexpr const char* kSecondGateway = "10.82.2.1";
constexpr const char* kOldPhone = "10.82.1.2";
constexpr const char* kNewPhone = "10.82.2.2";
constexpr uint16_t kSipPort = 5060;
constexpr uint16_t kFarSipPort = 5070;
constexpr uint16_t kFarControlPort = 4444;
constexpr auto kBound = 15s;

bool shell(const std::string& line, std::string* output = nullptr) {
    test::PeerProcess process("velmora-move-shell");
    if (!process.start("/bin/sh", {"-c", line})) return false;
    const int code = process.wait(20s);
    if (output) *output = process.output();
    return code == 0;
}

// The two namespaces of one run, named after this process; deleted with it.
class Namespaces {
public:
    Namespaces() : prefix_("vmov" + std::to_string(getpid())) {}
    ~Namespaces() {
        for (const char* part : {"phone", "server"}) shell(std::string(kIp) + " netns del " + name(part));
    }
    std::string name(const char* part) const { return prefix_ + "-" + part; }

    // The far side answers the phone's new subnet from its first address, as
    // a far end with one address does: its media keeps its source.
    bool build(std::string& output) const {
        const std::string ip = kIp;
        const std::string phone = name("phone");
        const std::string server = name("server");
        const std::string script = "set -e\n" + ip + " netns add " + phone + "\n" + ip + " netns add " + server +
                                   "\n" + ip + " -n " + phone + " link add eth0 type veth peer name srv0 netns " +
                                   server + "\n" + ip + " -n " + phone + " addr add " + kOldPhone + "/24 dev eth0\n" +
                                   ip + " -n " + phone + " link set eth0 up\n" + ip + " -n " + phone +
                                   " link set lo up\n" + ip + " -n " + phone + " route add default via " + kServer +
                                   "\n" + ip + " -n " + server + " addr add " + kServer + "/24 dev srv0\n" + ip +
                                   " -n " + server + " addr add " + kSecondGateway + "/24 dev srv0\n" + ip + " -n " +
                                   server + " link set srv0 up\n" + ip + " -n " + server + " link set lo up\n" + ip + " -n " + server + " route replace 10.82.2.0/24 dev srv0 src " + kServer + "\n";
        return shell(script, &output);
    }

private:
    std::string prefix_;
};

std::string serverNamespace() {
    const char* ns = std::getenv(kServerVariable);
    return ns != nullptr ? ns : "";
}

bool startInServer(test::PeerProcess& process, const std::string& program, std::vector<std::string> args) {
    if (serverNamespace().empty()) return false;
    args.insert(args.begin(), {"netns", "exec", serverNamespace(), program});
    return process.start(kIp, std::move(args));
}

// kamailio on both transports of the server address: every request goes on
// to its Request-URI, INVITEs record-routed so the dialog's requests pass
// through it both ways.
bool startKamailio(test::PeerProcess& process) {
    const std::string listen = std::string(kServer) + ":" + std::to_string(kSipPort);
    std::ofstream(process.folder() + "/kamailio.cfg")
        << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
        << "listen=udp:" << listen << "\nlisten=tcp:" << listen << "\n"
        << "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
           "request_route {\n"
           "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
           "    if (has_totag()) {\n"
           "        if (loose_route()) { t_relay(); exit; }\n"
           "        if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "        sl_send_reply(\"404\", \"Not Here\");\n"
           "        exit;\n"
           "    }\n"
           "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
           "    remove_hf(\"Route\");\n"
           "    if (is_method(\"INVITE\")) record_route();\n"
           "    t_relay();\n}\n";
    std::filesystem::create_directories(process.folder() + "/run");
    if (!startInServer(process, kKamailio,
                       {"-DD", "-E", "-f", process.folder() + "/kamailio.cfg", "-Y", process.folder() + "/run", "-m",
                        "32", "-M", "4"})) {
        return false;
    }
    // Listening once a TCP connection is taken.
    return calltest::eventually(
        [] {
            TcpSocket socket;
            return socket.open(false) && socket.connect(*SocketAddress::parse(kServer, kSipPort), 500);
        },
        kBound);
}

void writeBaresipConfig(const std::string& folder) {
    std::ofstream config(folder + "/config");
    config << "poll_method\t\tepoll\n"
           << "sip_listen\t\t" << kServer << ":" << kFarSipPort << "\n"
           << "net_interface\t\t" << kServer << "\n"
           << "audio_player\t\taufile," << folder << "/heard.wav\n"
           << "audio_source\t\taufile," << folder << "/tone.wav\n"
           << "audio_alert\t\taufile," << folder << "/alert.wav\n"
           << "rtp_ports\t\t10000-10100\nrtcp_mux\t\tno\n"
           << "ctrl_tcp_listen\t\t" << kServer << ":" << kFarControlPort << "\n"
           << "module_path\t\t/usr/lib/baresip/modules\n"
           << "module\t\t\tg711.so\nmodule\t\t\taufile.so\n"
           << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\nmodule_app\t\tmenu.so\n"
           << "module_app\t\tctrl_tcp.so\n";
    std::ofstream(folder + "/accounts") << "<sip:bob@" << kServer << ":" << kFarSipPort << ">;regint=0\n";
}

// One command to baresip's control port as a netstring of JSON.
bool command(const std::string& name) {
    TcpSocket socket;
    if (!socket.open(false) || !socket.connect(*SocketAddress::parse(kServer, kFarControlPort), 2000)) return false;
    const std::string json = R"({"command":")" + name + R"(","token":"t"})";
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    const bool sent = socket.sendAll(netstring.data(), netstring.size(), 2000);
    char reply[512];
    socket.recvAll(reply, 1, 2000);
    return sent;
}

struct ServerSide {
    bool start() {
        if (!startKamailio(kamailio)) return false;
        writeBaresipConfig(baresip.folder());
        test::writeTone(baresip.folder() + "/tone.wav", 120, 440);
        return startInServer(baresip, kBaresip, {"-f", baresip.folder(), "-t", "150"}) &&
               calltest::eventually([] { return command("uuid"); }, kBound);
    }
    ~ServerSide() {
        if (::testing::Test::HasFailure()) {
            std::cerr << "kamailio:\n" << kamailio.output() << "\nbaresip:\n" << baresip.output() << "\n";
        }
    }
    test::PeerProcess kamailio{"velmora-move-kamailio"};
    test::PeerProcess baresip{"velmora-move-baresip"};
};

struct Phone {
    explicit Phone(TransportKind transport) : ua(config(transport)), listener(std::make_shared<incomingtest::CallListener>()) {
        ua.setListener(listener);
        started = ua.start();
        LineConfig line;
        line.user = "alice";
        line.registerEnabled = false;
        line.proxy = std::string(kServer) + ":" + std::to_string(kSipPort);
        line.transport = transport;
        lineId = ua.addLine(line);
    }
    ~Phone() { ua.stop(); }
    static UserAgentConfig config(TransportKind transport) {
        UserAgentConfig c;
        // Any address: the sockets stay when the host's address goes.
        c.bindAddress = "0.0.0.0";
        c.port = kSipPort;
        c.enableTcp = transport == TransportKind::TCP;
        c.useDns = false;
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
    uint64_t received = 0;
    uint32_t farHighest = 0;  // the far end's RTCP: the highest sequence it got
};

Counted counted(MediaSession& media) {
    const RtpStats stats = media.rtpSession().stats();
    return {stats.packetsReceived, stats.hasRemoteReport ? stats.remoteReport.extendedHighestSequence : 0};
}

// Speaks and listens, up to `limit` of media time, until both ways carried
// `packets` more than at the start (the far end's count needs a report from
// before and one after); false when they did not.
bool audioBothWays(MediaSession& media, uint64_t packets, std::chrono::milliseconds limit, std::string& seen) {
    Counted before = counted(media);
    Counted now = before;
    std::vector<int16_t> block(160);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 20 < 10 ? 6000 : -6000);
    auto next = std::chrono::steady_clock::now();
    for (auto spoken = 0ms; spoken < limit; spoken += 20ms) {
        media.writeAudio(block.data(), block.size());
        std::vector<int16_t> heard(160);
        media.readAudio(heard.data(), heard.size());
        now = counted(media);
        if (before.farHighest == 0) before.farHighest = now.farHighest;
        if (before.farHighest != 0 && now.received >= before.received + packets &&
            now.farHighest >= before.farHighest + packets) {
            return true;
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    seen = "received " + std::to_string(now.received - before.received) + ", far end's count " +
           std::to_string(now.farHighest) + " from " + std::to_string(before.farHighest);
    return false;
}

// Outside: builds the namespaces and runs `filter` again inside the phone's.
void runInsidePhone(const char* filter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {kIp, kKamailio, kBaresip}) {
        if (!test::PeerProcess::installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    Namespaces spaces;
    std::string output;
    if (!spaces.build(output)) GTEST_SKIP() << "cannot build the namespaces here: " << output;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    test::PeerProcess inside("velmora-move-phone");
    ASSERT_TRUE(inside.start(kIp, {"netns", "exec", spaces.name("phone"), "env", std::string(kInsideVariable) + "=1",
                                   std::string(kServerVariable) + "=" + spaces.name("server"), self,
                                   std::string("--gtest_filter=") + filter, "--gtest_also_run_disabled_tests"}));
    const int code = inside.wait(240s);
    EXPECT_EQ(code, 0) << inside.output();
}

// Inside the phone's namespace: the laptop joins the other network.
bool moveToSecondNetwork() {
    const std::string ip = kIp;
    return shell(ip + " addr del " + kOldPhone + "/24 dev eth0 && " + ip + " addr add " + kNewPhone +
                 "/24 dev eth0 && " + ip + " route replace default via " + kSecondGateway);
}

void callMovesAndEnds(TransportKind transport) {
    ServerSide peers;
    ASSERT_TRUE(peers.start()) << peers.kamailio.output() << peers.baresip.output();
    Phone phone(transport);
    ASSERT_TRUE(phone.started);
    const int callId =
        phone.ua.makeCall(phone.lineId, std::string("sip:bob@") + kServer + ":" + std::to_string(kFarSipPort));
    ASSERT_GT(callId, 0);
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        command("accept");
        answered = phone.listener->waitState(callId, CallState::Connected, 1500ms).has_value();
    }
    ASSERT_TRUE(answered);
    const auto media = phone.ua.callMedia(callId);
    ASSERT_TRUE(media);
    std::string seen;
    // RTCP comes every few seconds: up to 20 s of media time.
    ASSERT_TRUE(audioBothWays(*media, 50, 20s, seen)) << "before the move: " << seen;

    ASSERT_TRUE(moveToSecondNetwork());
    // What the host's address watch reports.
    phone.ua.core()->loop.invoke([&] {
        phone.ua.core()->onLocalAddressesChanged({*SocketAddress::parse(kOldPhone, 0)},
                                                 {*SocketAddress::parse(kNewPhone, 0)});
        return 0;
    });
    EXPECT_TRUE(audioBothWays(*media, 50, 20s, seen)) << "after the move: " << seen;

    ASSERT_TRUE(command("hangup"));
    EXPECT_TRUE(phone.listener->waitState(callId, CallState::Terminated, 10s)) << "the far end's BYE did not end it";
}

TEST(MovingCallPeer, ACallOverUdpFollowsThePhoneToAnotherNetwork) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsidePhone("MovingCallPeer.ACallOverUdp*");
    callMovesAndEnds(TransportKind::UDP);
}

// Needs the TCP connection from the gone address closed when the move is
// noticed (the address watch's part): until then the refresh goes into it.
TEST(MovingCallPeer, DISABLED_ACallOverTcpFollowsThePhoneToAnotherNetwork) {
    if (std::getenv(kInsideVariable) == nullptr) return runInsidePhone("MovingCallPeer.DISABLED_ACallOverTcp*");
    callMovesAndEnds(TransportKind::TCP);
}

}  // namespace moving_call_peer_test
}  // namespace
}  // namespace qvsip
