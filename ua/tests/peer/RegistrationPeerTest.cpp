// Line registration against real registrars on loopback: sipp scenarios of
// our own, kamailio with digest users in db_text files, and a registrar
// domain whose SRV records dnsmasq serves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/UdpSocket.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace registration_peer_test {

using namespace std::chrono_literals;
using test::RecordingListener;
using Line = UserAgent::Impl::Line;

const char* kKamailio = "/usr/sbin/kamailio";
const char* kDnsmasq = "/usr/sbin/dnsmasq";
// Generous for a loaded two-core machine; every wait ends by then.
constexpr auto kBound = 20s;

// The tests' user agent: loopback, UDP only, T1 of 40 ms (a silent server
// times out after 2.56 s).
UserAgentConfig peerConfig() { return test::withTimers(test::loopbackConfig(), 40ms, 320ms); }

// sipp as a registrar on a free port, running one scenario once.
std::unique_ptr<test::SippPeer> startSipp(const char* file, uint16_t& port) {
    port = test::freeLoopbackPort();
    return std::make_unique<test::SippPeer>("velmora-sipp-register", test::SippRun{.scenario = file, .port = port});
}

// ---- sipp scenarios ----

struct SippCase {
    const char* scenario;
    RegistrationState state;
    int status;
    std::string reason;
    int64_t delayMs;
};

const SippCase kSippCases[] = {
    {"register_challenge_uas.xml", RegistrationState::Registered, 200, "OK", 570000},
    {"register_proxy_challenge_uas.xml", RegistrationState::Registered, 200, "OK", 570000},
    {"register_interval_uas.xml", RegistrationState::Registered, 200, "OK", 1770000},
    {"register_unavailable_uas.xml", RegistrationState::Failed, 503, "Service Unavailable", 120000},
    {"register_silent_uas.xml", RegistrationState::Failed, 408, "Request Timeout", 30000},
    {"register_other_contact_uas.xml", RegistrationState::Registered, 200, "OK", 570000},
    {"register_rewritten_contact_uas.xml", RegistrationState::Registered, 200, "OK", 270000},
    {"register_no_contact_uas.xml", RegistrationState::Registered, 200, "OK", 90000},
    {"register_zero_uas.xml", RegistrationState::Failed, 200, "registrar granted 0 seconds", 60000},
    {"register_contact_expires_uas.xml", RegistrationState::Registered, 200, "OK", 270000},
};

TEST(SippRegistrar, ScenarioTable) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    for (const auto& c : kSippCases) {
        SCOPED_TRACE(c.scenario);
        uint16_t port = 0;
        auto sipp = startSipp(c.scenario, port);
        auto listener = std::make_shared<RecordingListener>();
        UserAgent ua(peerConfig());
        ua.setListener(listener);
        ASSERT_TRUE(ua.start());
        const int id = ua.addLine(test::lineTo("127.0.0.1:" + std::to_string(port)));
        const auto report = listener->waitFor(1, kBound);
        EXPECT_EQ(report.state, c.state);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(test::armedDelayMs(ua, id), c.delayMs);
        EXPECT_EQ(listener->count(), 1u);
        EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
        ua.stop();
    }
}

// The registrar lists another device of the account with a longer grant
// beside ours: the line refreshes on its own 4 s grant, after 2 s.
TEST(SippRegistrar, RefreshesOnOurGrantAmongOtherBindings) {
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    for (const char* scenario : {"register_two_devices_uas.xml", "register_nat_rewrite_uas.xml"}) {
        SCOPED_TRACE(scenario);
        uint16_t port = 0;
        auto sipp = startSipp(scenario, port);
        auto listener = std::make_shared<RecordingListener>();
        UserAgent ua(peerConfig());
        ua.setListener(listener);
        ASSERT_TRUE(ua.start());
        const int id = ua.addLine(test::lineTo("127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(listener->waitFor(1, kBound).state, RegistrationState::Registered);
        EXPECT_EQ(test::armedDelayMs(ua, id), 2000);
        const auto refreshed = listener->waitFor(2, kBound);
        EXPECT_EQ(refreshed.state, RegistrationState::Registered) << refreshed.reason;
        EXPECT_EQ(sipp->wait(kBound), 0) << sipp->output();
        ua.stop();
    }
}

// ---- kamailio ----

// kamailio 5.6 as registrar with digest authentication: users in db_text
// files, HA1 computed from clear-text passwords, bindings kept at most 4 s
// so a refresh comes after 2 s. Runs in the foreground (-DD) so its pid is
// the main process, which ends its workers on SIGTERM.
class Kamailio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(kKamailio)) GTEST_SKIP() << "kamailio is not installed";
        const std::string& folder = kamailio_.folder();
        ASSERT_FALSE(folder.empty());
        port_ = test::freeLoopbackPort();
        ASSERT_NE(port_, 0);
        std::filesystem::create_directories(folder + "/db");
        std::filesystem::create_directories(folder + "/run");
        write(folder + "/db/version",
              "id(int,auto) table_name(string) table_version(int) \n"
              "0:subscriber:7\n");
        write(folder + "/db/subscriber",
              "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n"
              "1:alice:127.0.0.1:s3cret-pw:unused:unused\n");
        write(folder + "/kamailio.cfg", config(folder));
        ASSERT_TRUE(kamailio_.start(kKamailio, {"-DD", "-E", "-f", folder + "/kamailio.cfg", "-Y", folder + "/run",
                                                "-m", "32", "-M", "4"}));
        ASSERT_TRUE(test::waitUntil([&] { return test::udpPortListed(port_); }, 10000ms)) << kamailio_.output();
        ua_.setListener(listener_);
        ASSERT_TRUE(ua_.start());
    }
    void TearDown() override {
        ua_.stop();
        kamailio_.stop();
    }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string config(const std::string& folder) const {
        return "#!KAMAILIO\n"
               "debug=2\n"
               "log_stderror=yes\n"
               "children=1\n"
               "disable_tcp=yes\n"
               "auto_aliases=no\n"
               "listen=udp:127.0.0.1:" + std::to_string(port_) + "\n"
               "loadmodule \"tm.so\"\n"
               "loadmodule \"sl.so\"\n"
               "loadmodule \"pv.so\"\n"
               "loadmodule \"maxfwd.so\"\n"
               "loadmodule \"siputils.so\"\n"
               "loadmodule \"textops.so\"\n"
               "loadmodule \"db_text.so\"\n"
               "loadmodule \"usrloc.so\"\n"
               "loadmodule \"registrar.so\"\n"
               "loadmodule \"auth.so\"\n"
               "loadmodule \"auth_db.so\"\n"
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               // The newest binding first, so another device's follows ours.
               "modparam(\"usrloc\", \"desc_time_order\", 1)\n"
               "modparam(\"registrar\", \"min_expires\", 1)\n"
               "modparam(\"registrar\", \"max_expires\", " + std::to_string(maxExpires_) + ")\n"
               "modparam(\"auth_db\", \"db_url\", \"text://" + folder + "/db\")\n"
               "modparam(\"auth_db\", \"calculate_ha1\", yes)\n"
               "modparam(\"auth_db\", \"password_column\", \"password\")\n"
               "modparam(\"auth_db\", \"use_domain\", 0)\n"
               "request_route {\n"
               "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "    if (is_method(\"REGISTER\")) {\n"
               "        if (!auth_check(\"$fd\", \"subscriber\", \"1\")) { auth_challenge(\"$fd\", \"1\"); exit; }\n"
               "        if (!save(\"location\")) sl_send_reply(\"500\", \"Cannot Save\");\n"
               "        exit;\n"
               "    }\n"
               "    sl_send_reply(\"404\", \"Not Here\");\n"
               "}\n";
    }

    LineConfig line(const std::string& password) const {
        LineConfig config = test::lineTo("127.0.0.1:" + std::to_string(port_));
        config.password = password;
        return config;
    }

    test::PeerProcess kamailio_{"velmora-kamailio"};
    uint16_t port_ = 0;
    int maxExpires_ = 4;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    UserAgent ua_{peerConfig()};
};

TEST_F(Kamailio, RegisterRefreshAndUnregister) {
    const int id = ua_.addLine(line("s3cret-pw"));
    const auto registered = listener_->waitFor(1, kBound);
    ASSERT_EQ(registered.state, RegistrationState::Registered) << registered.status << " " << registered.reason
                                                               << "\n" << kamailio_.output();
    // The registrar cut 3600 s to 4 s in our Contact: refresh after 2 s.
    EXPECT_EQ(test::armedDelayMs(ua_, id), 2000);
    EXPECT_TRUE(test::onLine(ua_, id, [](Line& l) { return !l.auth.empty(); }));

    // The real refresh, answered with the stored challenge's next nonce count.
    const auto refreshed = listener_->waitFor(2, kBound);
    EXPECT_EQ(refreshed.state, RegistrationState::Registered);
    EXPECT_EQ(refreshed.status, 200);

    ASSERT_TRUE(ua_.unregisterLine(id));
    const auto unregistered = listener_->waitFor(3, kBound);
    EXPECT_EQ(unregistered.state, RegistrationState::Unregistered);
    EXPECT_EQ(unregistered.status, 200);
    EXPECT_EQ(test::onLine(ua_, id, [](Line& l) { return l.refreshTimer; }), 0u);
}

TEST_F(Kamailio, WrongPasswordFails) {
    const int id = ua_.addLine(line("not-the-password"));
    const auto report = listener_->waitFor(1, kBound);
    EXPECT_EQ(report.state, RegistrationState::Failed);
    EXPECT_TRUE(report.status == 401 || report.status == 403) << report.status << " " << report.reason;
    EXPECT_EQ(test::armedDelayMs(ua_, id), 60000);
    EXPECT_EQ(listener_->count(), 1u);
}

// A wrong password answered the way kamailio answers it (a new challenge
// without stale after our answer): the first retry after a minute, each
// later one twice as long up to half an hour (RFC 3261 section 21.4.4, RFC
// 2617 section 3.2.1), two REGISTERs each. The clock is the test's: each
// retry runs as soon as it is armed.
TEST_F(Kamailio, WrongPasswordRetriesBackOff) {
    const int id = ua_.addLine(line("not-the-password"));
    std::vector<int64_t> delays;
    std::vector<int> statuses;
    constexpr size_t kAttempts = 8;
    for (size_t n = 1; n <= kAttempts; ++n) {
        const auto report = listener_->waitFor(n, kBound);
        ASSERT_EQ(report.state, RegistrationState::Failed) << report.status << "\n" << kamailio_.output();
        statuses.push_back(report.status);
        delays.push_back(test::armedDelayMs(ua_, id));
        if (n < kAttempts) test::fireLineTimer(ua_, id);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{60000, 120000, 240000, 480000, 960000, 1800000, 1800000, 1800000}));
    EXPECT_EQ(statuses, std::vector<int>(kAttempts, 401));
    // Each attempt: the REGISTER without an answer to this nonce, then ours.
    EXPECT_EQ(test::onLine(ua_, id, [](Line& l) { return l.cseq; }), 2 * kAttempts);
    EXPECT_EQ(listener_->count(), kAttempts);
}

// Two devices of one account on the same port: a desk phone at 127.0.0.2
// registered for an hour, then our line for 4 s. The registrar lists both
// bindings to us, the desk phone's after ours; the line refreshes on its own
// grant, after 2 s.
class KamailioTwoDevices : public Kamailio {
protected:
    void SetUp() override {
        maxExpires_ = 3600;
        Kamailio::SetUp();
    }
};

TEST_F(KamailioTwoDevices, RefreshesOnOurGrantNotTheOtherDevices) {
    auto& core = *ua_.core();
    const uint16_t ourPort = core.loop.invoke([&] { return core.localPort(TransportKind::UDP); });
    ASSERT_NE(ourPort, 0);
    UserAgentConfig deskConfig = peerConfig();
    deskConfig.bindAddress = "127.0.0.2";
    deskConfig.port = ourPort;
    auto deskListener = std::make_shared<RecordingListener>();
    UserAgent desk(std::move(deskConfig));
    desk.setListener(deskListener);
    ASSERT_TRUE(desk.start());
    const int deskLine = desk.addLine(line("s3cret-pw"));
    const auto deskReport = deskListener->waitFor(1, kBound);
    ASSERT_EQ(deskReport.state, RegistrationState::Registered) << deskReport.status << " " << deskReport.reason
                                                                << "\n" << kamailio_.output();
    EXPECT_EQ(test::armedDelayMs(desk, deskLine), 3570000);

    LineConfig ours = line("s3cret-pw");
    ours.expires = 4;
    const int id = ua_.addLine(ours);
    const auto registered = listener_->waitFor(1, kBound);
    ASSERT_EQ(registered.state, RegistrationState::Registered) << registered.status << " " << registered.reason;
    EXPECT_EQ(test::armedDelayMs(ua_, id), 2000);
    const auto refreshed = listener_->waitFor(2, kBound);
    EXPECT_EQ(refreshed.state, RegistrationState::Registered) << refreshed.status << " " << refreshed.reason;
    desk.stop();
}

// ---- dnsmasq ----

// The registrar's domain has two SRV records; the first server never
// answers, so the line registers with the second.
TEST(SrvRegistrars, SilentFirstFailsOverToSecond) {
    if (!test::PeerProcess::installed(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    UdpSocket silent;
    ASSERT_TRUE(silent.open(false) && silent.bind(*SocketAddress::parse("127.0.0.1", 0)));
    const uint16_t silentPort = silent.localAddress().port();
    uint16_t sippPort = 0;
    auto sipp = startSipp("register_accept_uas.xml", sippPort);

    const uint16_t dnsPort = test::freeLoopbackPort();
    ASSERT_NE(dnsPort, 0);
    test::PeerProcess dnsmasq("velmora-dnsmasq-register");
    std::vector<std::string> args{
        "--keep-in-foreground", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
        "--local=/test/",
        "--srv-host=_sip._udp.registrar.test,127.0.0.1," + std::to_string(silentPort) + ",0,0",
        "--srv-host=_sip._udp.registrar.test,127.0.0.1," + std::to_string(sippPort) + ",10,0",
    };
    if (geteuid() == 0) args.push_back("--user=root");
    ASSERT_TRUE(dnsmasq.start(kDnsmasq, std::move(args)));
    ASSERT_TRUE(test::waitUntil([&] { return test::udpPortListed(dnsPort); }, 10000ms)) << dnsmasq.output();

    test::LogCapture log("UA", LogLevel::Info);
    UserAgentConfig config = peerConfig();
    config.useDns = true;
    config.dnsServers = {"127.0.0.1:" + std::to_string(dnsPort)};
    auto listener = std::make_shared<RecordingListener>();
    UserAgent ua(std::move(config));
    ua.setListener(listener);
    ASSERT_TRUE(ua.start());
    const int id = ua.addLine(test::lineTo("registrar.test"));

    const auto report = listener->waitFor(1, kBound);
    EXPECT_EQ(report.state, RegistrationState::Registered) << report.status << " " << report.reason;
    EXPECT_EQ(test::onLine(ua, id, [](Line& l) { return l.registeredTarget.address.port(); }), sippPort);
    EXPECT_TRUE(log.has(LogLevel::Info, "line " + std::to_string(id) + ": trying next server UDP:127.0.0.1:" +
                                            std::to_string(sippPort)));
    char buffer[4096];
    SocketAddress from;
    EXPECT_GT(silent.recvFrom(buffer, sizeof buffer, from, 0), 0);
    ua.stop();
    sipp->stop();
    dnsmasq.stop();
}

}  // namespace registration_peer_test
}  // namespace
}  // namespace qvsip
