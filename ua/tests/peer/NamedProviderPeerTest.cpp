// A provider on named hosts (dnsmasq answers for its domain) whose kamailio
// proxy brings a call from sipp and challenges every request of ours in the
// dialog: the hold re-INVITE and the BYE must reach the far end, for a line
// that does not register (proxy by name with the domain by name or by
// address, or the domain by name alone) and one that does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "KamailioProxy.h"
#include "ProviderLineSupport.h"
#include "ScriptedRegistrar.h"
#include "SippPeer.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/TransportTestSupport.h"
#include "ua/UserAgent.h"

namespace qvsip {
namespace {
namespace named_provider_peer_test {

using namespace std::chrono_literals;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr auto kBound = 20s;

// kamailio as the provider's proxy: it records the route of INVITEs, takes
// REGISTERs, and lets a request of alice's in a dialog through only with
// her credentials, a nonce used once. Its challenges are stateful so that
// the ACK of a challenged re-INVITE ends there and does not reach the far end.
bool startProvider(test::PeerProcess& process, uint16_t port) {
    return test::startKamailio(
        process, port,
        "loadmodule \"auth.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
        "modparam(\"usrloc\", \"db_mode\", 0)\nmodparam(\"auth\", \"one_time_nonce\", 1)\n",
        "request_route {\n"
        "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
        "    if (has_totag()) {\n"
        "        if (is_method(\"ACK\")) t_check_trans();\n"
        "        if (!is_method(\"ACK\") && $fU == \"alice\") {\n"
        "            if (!pv_proxy_authenticate(\"provider.test\", \"s3cret-pw\", \"0\")) {\n"
        "                t_newtran();\n"
        "                proxy_challenge(\"provider.test\", \"0\");\n"
        "                exit;\n"
        "            }\n"
        "            consume_credentials();\n"
        "        }\n"
        "        if (loose_route()) { t_relay(); exit; }\n"
        "        if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
        "        sl_send_reply(\"404\", \"Not Here\");\n"
        "        exit;\n"
        "    }\n"
        "    if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
        "    if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_send_reply(\"500\", \"Cannot Save\"); exit; }\n"
        "    remove_hf(\"Route\");\n"
        "    if (is_method(\"INVITE\")) record_route();\n"
        "    t_relay();\n"
        "}\n");
}

// dnsmasq for the provider's names: SIP over UDP of `name` at the proxy.
uint16_t serveProvider(test::PeerProcess& dnsmasq, const std::string& name, uint16_t proxyPort) {
    const uint16_t dnsPort = test::freeLoopbackPort();
    if (dnsPort == 0) return 0;
    std::vector<std::string> args{
        "--keep-in-foreground", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
        "--local=/test/", "--srv-host=_sip._udp." + name + ",127.0.0.1," + std::to_string(proxyPort) + ",0,0",
    };
    if (geteuid() == 0) args.push_back("--user=root");
    if (!dnsmasq.start(kDnsmasq, std::move(args))) return 0;
    if (!test::waitUntil([&] { return test::udpPortListed(dnsPort); }, 10000ms)) return 0;
    return dnsPort;
}

struct ProviderCase {
    const char* name;
    bool proxyByName;  // else the domain's SRV names the proxy
    bool domainByAddress;  // behind the proxy: another host, where nothing listens
    bool registers;
};

TEST(NamedProviderPeer, EveryChallengedRequestOfACallReachesTheFarEndTable) {
    if (!test::PeerProcess::installed(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
    if (!test::PeerProcess::installed(test::kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    if (!test::PeerProcess::installed(test::kSipp)) GTEST_SKIP() << "sipp is not installed";
    const ProviderCase cases[] = {
        {"proxy by name, domain by name, no registration", true, false, false},
        {"proxy by name, domain by address, no registration", true, true, false},
        {"domain by name, no registration", false, false, false},
        {"domain by name, registered", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PeerProcess kamailio("velmora-kamailio-named");
        const uint16_t proxyPort = test::freeLoopbackPort();
        ASSERT_TRUE(startProvider(kamailio, proxyPort)) << kamailio.output();
        test::PeerProcess dnsmasq("velmora-dnsmasq-named");
        const uint16_t dnsPort =
            serveProvider(dnsmasq, c.proxyByName ? "proxy.provider.test" : "provider.test", proxyPort);
        ASSERT_NE(dnsPort, 0) << dnsmasq.output();

        UserAgentConfig config = test::withTimers(calltest::loopbackConfig(), 40ms, 320ms);
        config.useDns = true;
        config.dnsServers = {"127.0.0.1:" + std::to_string(dnsPort)};
        providertest::ProviderPhone phone(
            config, providertest::providerLine(c.domainByAddress ? "192.0.2.1" : "provider.test",
                                               c.proxyByName ? "proxy.provider.test" : "", c.registers));
        ASSERT_TRUE(phone.ready);
        UserAgent& ua = phone.ua;
        providertest::IncomingListener& listener = *phone.listener;

        const SocketAddress ours = ua.localAddress(TransportKind::UDP);
        test::SippPeer sipp("velmora-sipp-named", {.scenario = "call_in_named_provider_uac.xml",
                                                   .port = test::freeLoopbackPort(),
                                                   .mediaPort = test::sippMediaPort(),
                                                   .remote = "127.0.0.1:" + std::to_string(ours.port()),
                                                   .extra = {"-rsa", "127.0.0.1:" + std::to_string(proxyPort)}});
        ASSERT_TRUE(sipp.started());
        ASSERT_TRUE(test::waitUntil([&] { return listener.incomingId.load() != -1; }, kBound)) << sipp.output();
        const int id = listener.incomingId.load();
        ASSERT_TRUE(ua.answerCall(id));
        ASSERT_TRUE(listener.waitFor(
            [&] {
                for (const auto& report : listener.states) {
                    if (report.info.id == id && report.info.state == CallState::Connected) return true;
                }
                return false;
            },
            kBound));
        ASSERT_TRUE(ua.holdCall(id));
        // The hold is over once its answer came, after the proxy's challenge.
        const std::optional<bool> held = providertest::holdOutcome(listener, id, kBound);
        ASSERT_TRUE(held) << sipp.output();
        EXPECT_TRUE(*held);
        ASSERT_TRUE(ua.hangupCall(id));
        const auto end = providertest::endOf(listener, id, kBound);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->statusCode, 200);
        EXPECT_EQ(end->reason, "BYE completed");
        EXPECT_EQ(sipp.wait(kBound), 0) << sipp.output() << "\nkamailio:\n" << kamailio.output();
        ua.stop();
        dnsmasq.stop();
        kamailio.stop();
    }
}

}  // namespace named_provider_peer_test
}  // namespace
}  // namespace qvsip
