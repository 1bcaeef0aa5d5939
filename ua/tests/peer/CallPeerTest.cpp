// Calls between us and baresip as the far phone, both ways, with G.711 and
// with SDES-SRTP, directly and through kamailio as a record-routing proxy.
// Each side sends a tone through its media; sox measures what the other
// recorded: our 1 kHz in baresip's recording, baresip's 600 Hz in ours.
// Also a call that kamailio forks to baresip and a gateway with early media,
// and calls it forks to two sipp devices: record-routing one of them only;
// one that rang with UPDATE allowed while the other answers and is held; and
// one whose 200 comes after we hung up on the other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IncomingTestSupport.h"
#include "SippPeer.h"
#include "foundation/Random.h"
#include "foundation/TcpSocket.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "media/MediaSession.h"
#include "media/RtpPacket.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/tests/peer/BaresipPorts.h"
#include "ua/tests/peer/KamailioProxy.h"

namespace qvsip {
namespace {
namespace call_peer_test {

using namespace std::chrono_literals;
using test::kKamailio;
using test::RecordRoutingProxy;

const char* kBaresip = "/usr/bin/baresip";
const char* kSox = "/usr/bin/sox";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;
// What each side sends: our tone at 8000 of 32767 peak (RMS -15.3 dBFS),
// baresip's at a quarter of full scale (RMS -15.1 dBFS).
constexpr double kOurHertz = 1000;
constexpr double kOurRmsDb = -15.27;
constexpr double kTheirHertz = 600;
constexpr double kTheirRmsDb = -15.05;
constexpr auto kTalk = 2500ms;

void writeWav(const std::string& path, const std::vector<int16_t>& pcm) {
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le32(36 + bytes) << "WAVEfmt " << le32(16) << le16(1) << le16(1) << le32(8000) << le32(16000)
        << le16(2) << le16(16) << "data" << le32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// What sox's stat effect says of a second of the file from 1 s on: the
// frequency of the strongest bin of its spectrum and the RMS level.
struct ToneFigures {
    double hertz = 0;
    double rmsDb = -200;
};

ToneFigures measure(const std::string& path) {
    ToneFigures figures;
    double strongest = -1;
    const std::string command = std::string(kSox) + " '" + path + "' -n trim 1 1 stat -freq 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) {
            double a = 0, b = 0;
            // sox's labels are padded with blanks; a blank in the format matches any run of them.
            if (std::sscanf(line, "RMS amplitude: %lf", &a) == 1 && a > 0) {
                figures.rmsDb = 20 * std::log10(a);
            } else if (std::sscanf(line, "%lf %lf", &a, &b) == 2 && b > strongest) {
                strongest = b;
                figures.hertz = a;
            }
        }
        pclose(pipe);
    }
    return figures;
}

void expectTone(const std::string& path, double hertz, double rmsDb) {
    const ToneFigures figures = measure(path);
    SCOPED_TRACE(path);
    // Within two bins of sox's spectrum (1.95 Hz each) and 1.5 dB.
    EXPECT_NEAR(figures.hertz, hertz, 4);
    EXPECT_NEAR(figures.rmsDb, rmsDb, 1.5);
}

// baresip driven over ctrl_tcp (JSON netstrings): aufile plays its tone as the
// microphone, sndfile records what it hears, an ALSA null device plays it.
class Baresip {
public:
    Baresip() : process_("velmora-baresip-peer") {}
    ~Baresip() { process_.kill(); }

    // accountParams follow the account's address, e.g. ";mediaenc=srtp-mand".
    // With a registrar, the account registers there as bob and answers only
    // when told to ("accept").
    bool start(const std::string& accountParams, const std::string& registrar = {}) {
        const std::string& folder = process_.folder();
        const std::string tone = folder + "/tone.wav";
        std::vector<int16_t> pcm(8000 * 10);
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>(8192 * std::sin(2 * std::numbers::pi * kTheirHertz * i / 8000));
        }
        writeWav(tone, pcm);
        std::filesystem::create_directories(folder + "/heard");
        const auto ports = test::startBaresip(process_, [&](const test::BaresipPorts& block) {
            std::ofstream(folder + "/config")
                << "poll_method\t\tepoll\n"
                << "sip_listen\t\t127.0.0.1:" << block.sip << "\n"
                << "net_interface\t\t127.0.0.1\n"
                << "audio_player\t\talsa,null\n"
                << "audio_source\t\taufile," << tone << "\n"
                << "audio_alert\t\talsa,null\n"
                << "rtp_ports\t\t" << block.rtpRange() << "\nrtcp_mux\t\tno\n"
                << "module_path\t\t/usr/lib/baresip/modules\n"
                << "module\t\t\tg711.so\nmodule\t\t\taufile.so\nmodule\t\t\talsa.so\nmodule\t\t\tsrtp.so\n"
                << "module\t\t\tsndfile.so\nsnd_path\t\t" << folder << "/heard\n"
                << "module\t\t\tctrl_tcp.so\nctrl_tcp_listen\t\t127.0.0.1:" << block.control << "\n"
                << "module_tmp\t\tuuid.so\nmodule_tmp\t\taccount.so\nmodule_app\t\tmenu.so\n";
            std::ofstream(folder + "/accounts")
                << (registrar.empty() ? "<sip:bob@127.0.0.1>;regint=0;answermode=auto"
                                      : "<sip:bob@" + registrar + ">;regint=60;answermode=manual")
                << ";audio_codecs=PCMU" << accountParams << "\n";
            return process_.start(kBaresip, {"-f", folder});
        });
        if (!ports) return false;
        sipPort_ = ports->sip;
        ctrlPort_ = ports->control;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            ctrl_ = std::make_unique<TcpSocket>();
            if (ctrl_->open(false) && ctrl_->connect(*SocketAddress::parse("127.0.0.1", ctrlPort_), 500)) {
                return ctrl_->setNonBlocking(true);
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string uri() const { return "sip:bob@127.0.0.1:" + std::to_string(sipPort_); }

    bool command(const std::string& name, const std::string& params = {}) {
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
        return ctrl_ && ctrl_->sendAll(netstring.data(), netstring.size(), 2000);
    }

    // True once an event of that type ("CALL_ESTABLISHED", "CALL_CLOSED") came.
    bool waitEvent(const std::string& type, std::chrono::milliseconds bound = kBound) {
        const std::string needle = "\"type\":\"" + type + "\"";
        const auto end = std::chrono::steady_clock::now() + bound;
        while (received_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            char buffer[4096];
            const int n = ctrl_ ? ctrl_->recv(buffer, sizeof buffer) : -1;
            if (n > 0) {
                received_.append(buffer, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return true;
    }

    // What sndfile recorded of the far side's audio in the last call.
    std::string recording() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(process_.folder() + "/heard", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0) return entry.path().string();
        }
        return {};
    }

    std::string output() const { return process_.output() + "\nctrl: " + received_; }
    void stop() { process_.stop(2000ms); }

private:
    test::PeerProcess process_;
    uint16_t sipPort_ = 0;
    uint16_t ctrlPort_ = 0;
    std::unique_ptr<TcpSocket> ctrl_;
    std::string received_;
};

// What we heard holds the far phone's tone, and what baresip recorded ours.
void expectTonesCrossed(Baresip& baresip, const std::vector<int16_t>& heard, const std::string& tag) {
    const std::string ours = std::filesystem::temp_directory_path().string() + "/velmora-heard-" + tag +
                             std::to_string(getpid()) + ".wav";
    writeWav(ours, heard);
    expectTone(ours, kTheirHertz, kTheirRmsDb);
    std::filesystem::remove(ours);
    const std::string theirs = baresip.recording();
    ASSERT_FALSE(theirs.empty()) << baresip.output();
    expectTone(theirs, kOurHertz, kOurRmsDb);
}

// Our side: a started user agent with line "alice" that answers every call
// when it is announced.
struct Us {
    Us(int srtpMode, const std::string& proxy) : Us(config(srtpMode), proxy) {}
    Us(const UserAgentConfig& settings, const std::string& proxy) : ua(settings) {
        ua.setListener(listener);
        started = ua.start();
        LineConfig line;
        line.user = "alice";
        line.proxy = proxy;
        line.registerEnabled = false;
        lineId = ua.addLine(line);
        listener->setOnIncoming([this](const CallInfo& info) { ua.answerCall(info.id); });
    }
    static UserAgentConfig config(int srtpMode) {
        UserAgentConfig config = incomingtest::loopbackConfig();
        config.t1 = 100ms;
        config.t2 = 800ms;
        config.srtpMode = srtpMode;
        return config;
    }
    std::string uri() const {
        return "sip:alice@127.0.0.1:" + std::to_string(ua.localAddress(TransportKind::UDP).port());
    }

    // Sends our tone and records what arrives, 10 ms at a time, for kTalk.
    std::vector<int16_t> talk(MediaSession& media) {
        std::vector<int16_t> heard, block(80), out(80);
        auto next = std::chrono::steady_clock::now();
        const uint32_t samples = static_cast<uint32_t>(8 * std::chrono::milliseconds(kTalk).count());
        for (uint32_t n = 0; n < samples; n += 80) {
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * kOurHertz * (n + i) / 8000));
            }
            media.writeAudio(block.data(), block.size());
            media.readAudio(out.data(), out.size());
            heard.insert(heard.end(), out.begin(), out.end());
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        return heard;
    }

    UserAgent ua;
    std::shared_ptr<incomingtest::CallListener> listener = std::make_shared<incomingtest::CallListener>();
    int lineId = -1;
    bool started = false;
};

struct BaresipCase {
    const char* name;
    bool weCall;
    int srtpMode;
    const char* accountParams;
    bool viaProxy;
};

const BaresipCase kCases[] = {
    {"baresip calls us, G.711", false, 0, "", false},
    {"we call baresip, G.711", true, 0, "", false},
    {"baresip calls us, SDES-SRTP", false, 2, ";mediaenc=srtp-mand", false},
    {"we call baresip, SDES-SRTP", true, 2, ";mediaenc=srtp-mand", false},
    {"baresip calls us through kamailio", false, 0, "", true},
    {"we call baresip through kamailio", true, 0, "", true},
};

TEST(CallBaresipBothWays, ToneCrossesEachWay) {
    if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    if (!test::PeerProcess::installed(kSox)) GTEST_SKIP() << "sox is not installed";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.viaProxy && !test::PeerProcess::installed(kKamailio)) {
            std::printf("kamailio is not installed: %s skipped\n", c.name);
            continue;
        }
        RecordRoutingProxy proxy;
        if (c.viaProxy) {
            ASSERT_TRUE(proxy.start()) << proxy.output();
        }
        const std::string outbound = c.viaProxy ? ";outbound=\"sip:" + proxy.hostPort() + ";lr\"" : "";

        Us us(c.srtpMode, c.viaProxy ? proxy.hostPort() : "");
        ASSERT_TRUE(us.started);
        Baresip baresip;
        ASSERT_TRUE(baresip.start(c.accountParams + outbound)) << baresip.output();

        int id = -1;
        if (c.weCall) {
            id = us.ua.makeCall(us.lineId, baresip.uri());
            ASSERT_NE(id, -1);
        } else {
            ASSERT_TRUE(baresip.command("dial", us.uri())) << baresip.output();
            auto info = us.listener->waitIncoming(1, kBound);
            ASSERT_TRUE(info) << baresip.output();
            id = info->id;
        }
        ASSERT_TRUE(us.listener->waitState(id, CallState::Connected, kBound)) << baresip.output();
        ASSERT_TRUE(baresip.waitEvent("CALL_ESTABLISHED")) << baresip.output();
        const auto info = us.ua.callInfo(id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->srtp, c.srtpMode != 0);
        EXPECT_EQ(info->codec, "PCMU");
        if (c.viaProxy) {
            UserAgent::Impl& core = *us.ua.core();
            const auto routes = core.loop.invoke([&] { return core.findCall(id)->routeSet; });
            ASSERT_EQ(routes.size(), 1u);
            EXPECT_NE(routes[0].find(proxy.hostPort()), std::string::npos) << routes[0];
        }

        const auto media = us.ua.callMedia(id);
        ASSERT_TRUE(media);
        const std::vector<int16_t> heard = us.talk(*media);

        // The end comes from the side that did not begin the call.
        if (c.weCall) {
            ASSERT_TRUE(baresip.command("hangup"));
            auto end = us.listener->waitState(id, CallState::Terminated, kBound);
            ASSERT_TRUE(end) << baresip.output();
            EXPECT_EQ(end->reason, "Remote hangup");
        } else {
            ASSERT_TRUE(us.ua.hangupCall(id));
            auto end = us.listener->waitState(id, CallState::Terminated, kBound);
            ASSERT_TRUE(end) << baresip.output();
            EXPECT_EQ(end->status, 200);
            EXPECT_EQ(end->reason, "BYE completed");
        }
        ASSERT_TRUE(baresip.waitEvent("CALL_CLOSED")) << baresip.output();

        expectTonesCrossed(baresip, heard, "");
        baresip.stop();
    }
}

// Registers a device of bob's at the registrar with the given contact port,
// as that device would; true on the registrar's 200.
bool registerDevice(const RecordRoutingProxy& proxy, uint16_t contactPort) {
    const std::string registrar = proxy.hostPort();
    UdpSocket socket;
    if (!socket.open(false) || !socket.bind(*SocketAddress::parse("127.0.0.1", 0))) return false;
    const std::string local = "127.0.0.1:" + std::to_string(socket.localAddress().port());
    const std::string request = "REGISTER sip:" + registrar + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
                                ";branch=z9hG4bK" + randomToken(16) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@" +
                                registrar + ">;tag=" + randomToken(8) + "\r\nTo: <sip:bob@" + registrar +
                                ">\r\nCall-ID: " + randomToken(16) +
                                "\r\nCSeq: 1 REGISTER\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(contactPort) +
                                ">;expires=60\r\nContent-Length: 0\r\n\r\n";
    const auto address = SocketAddress::parse("127.0.0.1", proxy.port());
    if (!address || !socket.sendTo(request.data(), request.size(), *address)) return false;
    char buffer[4096];
    SocketAddress from;
    const int size = socket.recvFrom(buffer, sizeof buffer, from, 10000);
    return size > 0 && std::string(buffer, static_cast<size_t>(size)).rfind("SIP/2.0 200", 0) == 0;
}

// A gateway's early media: RTP to our port from its socket every 2 ms (a
// gateway's 10 ms packets come no slower) until stopped, at most a minute,
// counting what we send it.
class EarlyMediaSource {
public:
    EarlyMediaSource() {
        open_ = socket_.open(false) && socket_.bind(*SocketAddress::parse("127.0.0.1", 0));
    }
    ~EarlyMediaSource() { stop(); }
    bool opened() const { return open_; }
    uint16_t port() const { return socket_.localAddress().port(); }
    void start(uint16_t ourPort) {
        to_ = *SocketAddress::parse("127.0.0.1", ourPort);
        thread_ = std::thread([this] {
            char buffer[2048];
            for (int i = 0; i < 30000 && !stop_; ++i) {
                send();
                SocketAddress from;
                for (int size = socket_.recvFrom(buffer, sizeof buffer, from, 2); size > 0;
                     size = socket_.recvFrom(buffer, sizeof buffer, from, 0)) {
                    if (size >= 12) ++heard_;
                }
            }
        });
    }
    // One packet now, from any thread.
    void send() {
        std::lock_guard lock(mutex_);
        RtpPacket packet;
        packet.ssrc = 0x6A7E3A11;
        packet.sequence = sequence_++;
        packet.timestamp = static_cast<uint32_t>(packet.sequence) * 80;
        packet.payload.assign(80, 0x55);
        const std::vector<uint8_t> bytes = packet.serialize();
        socket_.sendTo(bytes.data(), bytes.size(), to_);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int heard() const { return heard_; }

private:
    UdpSocket socket_;
    bool open_ = false;
    std::mutex mutex_;
    SocketAddress to_;
    uint16_t sequence_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

// kamailio forks our call to bob's two registered devices: a gateway (sipp)
// that answers with a reliable 183 and early media, and baresip, which
// answers the call. The gateway's RTP goes on after baresip's 200; the call
// stays up, our tone reaches baresip and we hear baresip's, and the gateway
// gets none of our media.
TEST(CallBaresipFork, MediaFollowsTheDeviceThatAnswers) {
    if (!test::PeerProcess::installed(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    if (!test::PeerProcess::installed(kSox)) GTEST_SKIP() << "sox is not installed";
    if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    RecordRoutingProxy registrar;
    ASSERT_TRUE(registrar.start(true)) << registrar.output();
    EarlyMediaSource gatewayMedia;
    ASSERT_TRUE(gatewayMedia.opened());
    test::SippPeer gateway("velmora-sipp-gateway",
                           {.scenario = "call_out_fork_kamailio_early_uas.xml",
                            .port = test::freeLoopbackPort(),
                            .extra = {"-set", "portA", std::to_string(gatewayMedia.port())}});
    ASSERT_TRUE(gateway.listening()) << gateway.output();
    ASSERT_TRUE(registerDevice(registrar, gateway.port())) << registrar.output();
    Baresip baresip;
    ASSERT_TRUE(baresip.start("", registrar.hostPort())) << baresip.output();
    // Registered before its control connection was up: the console says it.
    ASSERT_TRUE(test::waitUntil([&] { return baresip.output().find("} 200 OK") != std::string::npos; }, 20000ms))
        << baresip.output();

    Us us(0, "");
    ASSERT_TRUE(us.started);
    const int id = us.ua.makeCall(us.lineId, "sip:bob@" + registrar.hostPort());
    ASSERT_NE(id, -1);
    UserAgent::Impl& core = *us.ua.core();
    gatewayMedia.start(core.loop.invoke([&] { return core.localRtpPort(*core.findCall(id)); }));

    // The gateway's early media plays before baresip answers.
    ASSERT_TRUE(test::waitUntil([&] { return !us.listener->media().empty(); }, 20000ms)) << gateway.output();
    const auto media = us.listener->media().front();
    ASSERT_TRUE(test::waitUntil([&] { return media->rtpSession().stats().packetsReceived >= 10; }, 20000ms));
    ASSERT_TRUE(baresip.waitEvent("CALL_INCOMING")) << baresip.output();
    ASSERT_TRUE(baresip.command("accept")) << baresip.output();
    // The gateway's next packet follows the move to baresip at once, as the
    // gateway's stream goes on until the proxy's CANCEL reaches it.
    const auto gatewayAddress = SocketAddress::parse("127.0.0.1", gatewayMedia.port());
    ASSERT_TRUE(test::waitUntil([&] { return media->rtpSession().remoteAddress() != gatewayAddress; }, 20000ms));
    gatewayMedia.send();
    ASSERT_TRUE(us.listener->waitState(id, CallState::Connected, kBound)) << baresip.output();
    ASSERT_TRUE(baresip.waitEvent("CALL_ESTABLISHED")) << baresip.output();
    EXPECT_NE(core.loop.invoke([&] { return core.findCall(id)->remoteTag; }), "forkA");

    const std::vector<int16_t> heard = us.talk(*media);
    EXPECT_EQ(us.ua.callInfo(id).value_or(CallInfo{}).state, CallState::Connected);
    gatewayMedia.stop();
    EXPECT_EQ(gatewayMedia.heard(), 0);

    ASSERT_TRUE(us.ua.hangupCall(id));
    auto end = us.listener->waitState(id, CallState::Terminated, kBound);
    ASSERT_TRUE(end) << baresip.output();
    EXPECT_EQ(end->status, 200);
    EXPECT_EQ(end->reason, "BYE completed");
    ASSERT_TRUE(baresip.waitEvent("CALL_CLOSED")) << baresip.output();
    EXPECT_EQ(gateway.wait(kBound), 0) << gateway.output();

    expectTonesCrossed(baresip, heard, "fork-");
    baresip.stop();
}

// kamailio forks our call to two devices of bob's and record-routes only the
// branch to device A (sipp: a reliable 183 with early media). Device B
// (sipp) answers from its own address: each PRACK reaches its own device on
// its own path (sipp counts the Vias), B offers new media by UPDATE in its
// early dialog and then answers 200 without SDP. The call's media goes to
// the UPDATE's port and B's RTP from there is played.
TEST(CallForkEarlyDialogs, EachDevicesEarlyDialogKeepsItsOwnRouteAndSession) {
    if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    UdpSocket mediaA, mediaB, mediaU;
    for (UdpSocket* socket : {&mediaA, &mediaB, &mediaU}) {
        ASSERT_TRUE(socket->open(false) && socket->bind(*SocketAddress::parse("127.0.0.1", 0)));
    }
    const auto portOf = [](const UdpSocket& socket) { return std::to_string(socket.localAddress().port()); };
    const uint16_t portA = test::freeLoopbackPort();
    RecordRoutingProxy registrar;
    ASSERT_TRUE(registrar.start(true, portA)) << registrar.output();
    test::SippPeer deviceA("velmora-sipp-routed", {.scenario = "call_out_early_dialog_routed_uas.xml",
                                                   .port = portA,
                                                   .extra = {"-set", "portA", portOf(mediaA)}});
    ASSERT_TRUE(deviceA.listening()) << deviceA.output();
    test::SippPeer deviceB("velmora-sipp-update",
                           {.scenario = "call_out_early_dialog_update_uas.xml",
                            .port = test::freeLoopbackPort(),
                            .extra = {"-set", "portB", portOf(mediaB), "-set", "portU", portOf(mediaU), "-set",
                                      "proxyPort", std::to_string(registrar.port())}});
    ASSERT_TRUE(deviceB.listening()) << deviceB.output();
    ASSERT_TRUE(registerDevice(registrar, deviceA.port())) << registrar.output();
    ASSERT_TRUE(registerDevice(registrar, deviceB.port())) << registrar.output();

    Us us(0, "");
    ASSERT_TRUE(us.started);
    const int id = us.ua.makeCall(us.lineId, "sip:bob@" + registrar.hostPort());
    ASSERT_NE(id, -1);
    ASSERT_TRUE(us.listener->waitState(id, CallState::Connected, kBound))
        << deviceA.output() << deviceB.output() << registrar.output();
    UserAgent::Impl& core = *us.ua.core();
    EXPECT_EQ(core.loop.invoke([&] { return core.findCall(id)->remoteTag; }), "forkB");
    const auto media = us.ua.callMedia(id);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->rtpSession().remoteAddress(), mediaU.localAddress());

    // B's RTP from the UPDATE's port is played.
    const uint64_t before = media->rtpSession().stats().packetsReceived;
    RtpPacket packet;
    packet.ssrc = 0x0B0B0B0B;
    packet.payload.assign(160, 0x33);
    const auto ours = *SocketAddress::parse("127.0.0.1", media->rtpSession().localPort());
    bool played = false;
    for (uint16_t sequence = 1; sequence <= 400 && !played; ++sequence) {
        packet.sequence = sequence;
        packet.timestamp = sequence * 160u;
        const std::vector<uint8_t> bytes = packet.serialize();
        mediaU.sendTo(bytes.data(), bytes.size(), ours);
        played = test::waitUntil([&] { return media->rtpSession().stats().packetsReceived >= before + 5; }, 50ms);
    }
    EXPECT_TRUE(played);
    EXPECT_EQ(media->rtpSession().stats().remoteSsrc, packet.ssrc);

    ASSERT_TRUE(us.ua.hangupCall(id));
    auto end = us.listener->waitState(id, CallState::Terminated, kBound);
    ASSERT_TRUE(end) << deviceB.output();
    EXPECT_EQ(end->status, 200);
    EXPECT_EQ(deviceA.wait(kBound), 0) << deviceA.output();
    EXPECT_EQ(deviceB.wait(kBound), 0) << deviceB.output();
}

// The user of a device (sipp) that rings without a 1xx the caller sees: the
// device asks it by an OPTIONS to this socket, and the user picks up when the
// test answers that. Thread: the test's only.
class DeviceUser {
public:
    DeviceUser() { open_ = socket_.open(false) && socket_.bind(*SocketAddress::parse("127.0.0.1", 0)); }
    bool opened() const { return open_; }
    std::string port() const { return std::to_string(socket_.localAddress().port()); }

    // True once the device asked, within the bound.
    bool waitAsked(std::chrono::milliseconds bound = kBound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        char buffer[4096];
        while (!asked_ && std::chrono::steady_clock::now() < end) {
            const int size = socket_.recvFrom(buffer, sizeof buffer, device_, 100);
            if (size <= 0) continue;
            asked_ = SipMessage::parse(std::string_view(buffer, static_cast<size_t>(size)));
            if (asked_ && asked_->method != "OPTIONS") asked_.reset();
        }
        return asked_.has_value();
    }
    bool pickUp() {
        if (!asked_) return false;
        const std::string answer = SipMessage::createResponse(*asked_, 200, "", "user").toString();
        return socket_.sendTo(answer.data(), answer.size(), device_);
    }

private:
    UdpSocket socket_;
    bool open_ = false;
    SocketAddress device_;
    std::optional<SipMessage> asked_;
};

// kamailio as bob's registrar, record-routing every branch, and two devices
// of bob's (sipp) registered there, with a socket each for the RTP we send
// it, and the user of the one that asks before it answers.
class CallForkToTwoDevices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
        if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
        for (UdpSocket* socket : {&mediaA, &mediaB}) {
            ASSERT_TRUE(socket->open(false) && socket->bind(*SocketAddress::parse("127.0.0.1", 0)));
        }
        ASSERT_TRUE(user.opened());
        ASSERT_TRUE(registrar.start(true)) << registrar.output();
    }

    static std::string portOf(const UdpSocket& socket) { return std::to_string(socket.localAddress().port()); }
    std::string proxyPort() const { return std::to_string(registrar.port()); }

    // Each run gets a port of its own.
    testing::AssertionResult startDevices(test::SippRun a, test::SippRun b) {
        a.port = test::freeLoopbackPort();
        b.port = test::freeLoopbackPortBesides({a.port});
        deviceA.emplace("velmora-sipp-fork-a", a);
        deviceB.emplace("velmora-sipp-fork-b", b);
        if (!deviceA->listening() || !deviceB->listening()) {
            return testing::AssertionFailure() << deviceA->output() << deviceB->output();
        }
        if (!registerDevice(registrar, deviceA->port()) || !registerDevice(registrar, deviceB->port())) {
            return testing::AssertionFailure() << registrar.output();
        }
        return testing::AssertionSuccess();
    }

    UdpSocket mediaA, mediaB;
    DeviceUser user;
    RecordRoutingProxy registrar;
    std::optional<test::SippPeer> deviceA, deviceB;
};

// B rings with a 180 whose Allow lists UPDATE; A answers without any Allow.
// Allow names the methods of the UA that sent it (RFC 3261 section 20.5), so
// though we prefer UPDATE, our hold goes to A as a re-INVITE, and the call
// is held.
TEST_F(CallForkToTwoDevices, TheAnsweringDevicesOwnAllowChoosesHowWeHold) {
    ASSERT_TRUE(startDevices({.scenario = "call_out_fork_hold_answer_uas.xml",
                              .extra = {"-set", "portA", portOf(mediaA), "-set", "userPort", user.port(), "-set",
                                        "proxyPort", proxyPort()}},
                             {.scenario = "call_out_fork_ring_allow_uas.xml"}));
    UserAgentConfig config = Us::config(0);
    config.preferUpdate = true;
    Us us(config, "");
    ASSERT_TRUE(us.started);
    const int id = us.ua.makeCall(us.lineId, "sip:bob@" + registrar.hostPort());
    ASSERT_NE(id, -1);
    // B's 180 has come before A answers.
    ASSERT_TRUE(us.listener->waitState(id, CallState::Ringing, kBound)) << deviceB->output() << registrar.output();
    ASSERT_TRUE(user.waitAsked()) << deviceA->output();
    ASSERT_TRUE(user.pickUp());
    ASSERT_TRUE(us.listener->waitState(id, CallState::Connected, kBound)) << deviceA->output() << registrar.output();
    const auto session = us.ua.callMedia(id);
    ASSERT_TRUE(session);

    ASSERT_TRUE(us.ua.holdCall(id));
    // A's answer makes our media sendonly; a hold left unanswered ends the call.
    const auto held = [&] {
        const std::optional<CallInfo> info = us.ua.callInfo(id);
        return !info || info->state != CallState::Connected || session->direction() == 1;
    };
    EXPECT_TRUE(test::waitUntil(held, kBound));
    const CallInfo info = us.ua.callInfo(id).value_or(CallInfo{});
    EXPECT_EQ(info.state, CallState::Connected) << toString(info.state) << "\n" << deviceA->output();
    EXPECT_TRUE(info.localHold);
    EXPECT_EQ(session->direction(), 1);

    us.ua.hangupCall(id);
    us.listener->waitState(id, CallState::Terminated, kBound);
    EXPECT_EQ(deviceA->wait(kBound), 0) << deviceA->output();
    EXPECT_EQ(deviceB->wait(kBound), 0) << deviceB->output();
}

// A answers and we hang up at once; B's user picks up only after our BYE to
// A is answered. B's 200 still gets our ACK and a BYE (RFC 3261 section
// 13.2.2.4, RFC 6026): it came within 64*T1 of A's.
TEST_F(CallForkToTwoDevices, AnotherDevicesTwoHundredAfterOurHangupGetsAckAndBye) {
    ASSERT_TRUE(startDevices({.scenario = "call_out_fork_answer_routed_uas.xml",
                              .extra = {"-set", "portA", portOf(mediaA)}},
                             {.scenario = "call_out_fork_late_answer_uas.xml",
                              .extra = {"-set", "portB", portOf(mediaB), "-set", "userPort", user.port(), "-set",
                                        "proxyPort", proxyPort()}}));
    Us us(0, "");
    ASSERT_TRUE(us.started);
    const int id = us.ua.makeCall(us.lineId, "sip:bob@" + registrar.hostPort());
    ASSERT_NE(id, -1);
    ASSERT_TRUE(us.listener->waitState(id, CallState::Connected, kBound)) << deviceA->output() << registrar.output();
    ASSERT_TRUE(us.ua.hangupCall(id));
    const auto end = us.listener->waitState(id, CallState::Terminated, kBound);
    ASSERT_TRUE(end) << deviceA->output();
    EXPECT_EQ(end->status, 200);

    // B has had the proxy's CANCEL; its user picks up now.
    ASSERT_TRUE(user.waitAsked()) << deviceB->output();
    ASSERT_TRUE(user.pickUp());
    EXPECT_EQ(deviceB->wait(kBound), 0) << deviceB->output() << registrar.output();
    EXPECT_EQ(deviceA->wait(kBound), 0) << deviceA->output();
}

}  // namespace call_peer_test
}  // namespace
}  // namespace qvsip
