// DnsClient and Resolver against dnsmasq on a loopback port, and the
// Resolver with a hosts file of its own in namespaces of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SipUri.h"
#include "foundation/tests/PeerProcess.h"
#include "sip/tests/DnsScriptedServer.h"
#include "sip/tests/DnsTestMessages.h"
#include "sip/DnsClient.h"
#include "sip/Resolver.h"

namespace qvsip {
namespace {
namespace dns_peer_test {

const char* kDnsmasq = "/usr/sbin/dnsmasq";

std::string longTarget(int i) {
    return "server-" + std::to_string(i) + "-with-a-rather-long-host-name.pool.big.test";
}

class Dnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PeerProcess::installed(kDnsmasq)) GTEST_SKIP() << "dnsmasq is not installed";
        port_ = test::freeLoopbackPort();
        ASSERT_NE(port_, 0);
        std::vector<std::string> args{
            "--keep-in-foreground", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
            "--local=/test/", "--local-ttl=120",
            // NAPTR: TCP preferred by order, UDP next; a non-SIP service; a
            // record whose flags are not "s".
            "--naptr-record=example.test,20,10,S,SIP+D2U,,_sip._udp.example.test",
            "--naptr-record=example.test,10,50,S,SIP+D2T,,_sip._tcp.example.test",
            "--naptr-record=example.test,10,40,S,SIP+D2W,,_sip._ws.example.test",
            "--naptr-record=example.test,30,10,U,SIP+D2U,!^.*$!sip:x@example.test!,",
            "--srv-host=_sip._udp.example.test,127.0.0.11,5060,10,0",
            "--srv-host=_sip._udp.example.test,127.0.0.10,5060,0,0",
            "--srv-host=_sip._tcp.example.test,127.0.0.12,5062,0,0",
            // SRV weights within one priority.
            "--srv-host=_sip._udp.weights.test,127.0.0.21,5060,1,90",
            "--srv-host=_sip._udp.weights.test,127.0.0.22,5060,1,10",
            "--srv-host=_sip._udp.weights.test,127.0.0.20,5060,0,5",
            // "Service not available": a single "." target.
            "--srv-host=_sip._udp.none.test",
        };
        // Enough records to pass 512 bytes, so the UDP answer is truncated.
        for (int i = 0; i < 24; ++i)
            args.push_back("--srv-host=_sip._udp.big.test," + longTarget(i) + ",5060,1," + std::to_string(i));
        if (geteuid() == 0) args.push_back("--user=root");
        ASSERT_TRUE(dnsmasq_.start(kDnsmasq, std::move(args)));

        server_ = *SocketAddress::parse("127.0.0.1", port_);
        // Bounded wait until dnsmasq answers.
        DnsClient::Config probeConfig;
        probeConfig.nameservers = {server_};
        probeConfig.timeoutMs = 100;
        probeConfig.attempts = 1;
        probeConfig.cacheEnabled = false;
        DnsClient probe(probeConfig);
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = probe.exchange(server_, "_sip._udp.example.test", kDnsTypeSrv).has_value();
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up) << "dnsmasq did not answer";
    }

    void TearDown() override { dnsmasq_.stop(); }

    std::shared_ptr<DnsClient> client(bool tcpFallback = true) {
        DnsClient::Config config;
        config.nameservers = {server_};
        config.timeoutMs = 1500;
        config.tcpFallback = tcpFallback;
        return std::make_shared<DnsClient>(config);
    }

    test::PeerProcess dnsmasq_{"velmora-dnsmasq"};
    uint16_t port_ = 0;
    SocketAddress server_;
};

TEST_F(Dnsmasq, NaptrOrderAndPreference) {
    auto records = client()->naptr("example.test");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].services, "SIP+D2W");  // order 10, preference 40
    EXPECT_EQ(records[1].services, "SIP+D2T");  // order 10, preference 50
    EXPECT_EQ(records[1].replacement, "_sip._tcp.example.test");
    EXPECT_EQ(records[2].services, "SIP+D2U");  // order 20
    EXPECT_EQ(records[3].flags, "U");           // order 30
    EXPECT_EQ(records[0].ttl, 120u);
}

TEST_F(Dnsmasq, SrvPriorityAndWeight) {
    auto dns = client();
    auto records = dns->srv("_sip._udp.example.test");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "127.0.0.10");
    EXPECT_EQ(records[1].target, "127.0.0.11");

    int heavyFirst = 0;
    for (int i = 0; i < 400; ++i) {
        auto weighted = dns->srv("_sip._udp.weights.test");  // cached after the first
        ASSERT_EQ(weighted.size(), 3u);
        EXPECT_EQ(weighted[0].target, "127.0.0.20");  // priority 0 always first
        heavyFirst += weighted[1].target == "127.0.0.21";
    }
    EXPECT_GT(heavyFirst, 300);  // expected share 90/101
    EXPECT_LT(heavyFirst, 400);
}

TEST_F(Dnsmasq, RootTargetMeansNoService) {
    auto dns = client();
    auto response = dns->query("_sip._udp.none.test", kDnsTypeSrv);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->srv.size(), 1u);
    EXPECT_EQ(response->srv[0].target, "");
    EXPECT_TRUE(dns->srv("_sip._udp.none.test").empty());
}

TEST_F(Dnsmasq, NameErrorIsAnAnswer) {
    auto response = client()->query("nothing.test", kDnsTypeSrv);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rcode, 3);
    EXPECT_TRUE(response->srv.empty());
}

TEST_F(Dnsmasq, TruncatedAnswerRetriedOverTcp) {
    auto viaUdp = client(false)->query("_sip._udp.big.test", kDnsTypeSrv);
    ASSERT_TRUE(viaUdp);
    EXPECT_TRUE(viaUdp->truncated);
    EXPECT_LT(viaUdp->srv.size(), 24u);

    auto records = client()->srv("_sip._udp.big.test");
    ASSERT_EQ(records.size(), 24u);
    for (const auto& record : records) EXPECT_NE(record.target.find(".pool.big.test"), std::string::npos);
}

TEST_F(Dnsmasq, ResolverFollowsNaptrThenSrv) {
    Resolver resolver(client(), {TransportKind::UDP, TransportKind::TCP}, AddressFamily::Ipv4);
    auto targets = resolver.resolve(*SipUri::parse("sip:alice@example.test"));
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].toString(), "TCP:127.0.0.12:5062");
    EXPECT_EQ(targets[1].toString(), "UDP:127.0.0.10:5060");
    EXPECT_EQ(targets[2].toString(), "UDP:127.0.0.11:5060");
    for (const auto& target : targets) EXPECT_EQ(target.host, "example.test");

    Resolver udpOnly(client(), {TransportKind::UDP}, AddressFamily::Ipv4);
    auto udp = udpOnly.resolve(*SipUri::parse("sip:alice@example.test"));
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp[0].toString(), "UDP:127.0.0.10:5060");

    auto forced = resolver.resolve(*SipUri::parse("sip:alice@example.test;transport=tcp"));
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0].toString(), "TCP:127.0.0.12:5062");
}

// ---- a host with several addresses ----

// Set in the run that sees this test's own hosts file as /etc/hosts.
constexpr const char* kOwnHostsVariable = "VELMORA_OWN_HOSTS";

// Runs the current test again in mount and network namespaces of its own,
// where multi.test has two addresses; its exit code and output.
int runCurrentTestWithOwnHosts(std::string& output) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    test::PeerProcess scratch("own-hosts");
    const std::string hosts = scratch.folder() + "/hosts";
    FILE* f = std::fopen(hosts.c_str(), "w");
    if (!f) return -1;
    std::fputs("127.0.0.1 localhost\n127.0.0.1 multi.test\n127.0.0.2 multi.test\n", f);
    std::fclose(f);
    return test::rerunInNamespace(filter, {"--mount", "--net", "--propagation", "private"},
                                  "mount --bind '" + hosts + "' /etc/hosts", kOwnHostsVariable, output, std::chrono::seconds(60));
}

std::vector<std::string> targetTexts(const std::vector<SipTarget>& targets) {
    std::vector<std::string> texts;
    for (const SipTarget& target : targets) texts.push_back(target.toString());
    return texts;
}

// RFC 3263 section 4.3: each address of a registrar's name, or of an SRV
// target, is a server to fail over to, not only the first.
TEST(HostAddresses, EveryAddressOfAHostIsATarget) {
    if (std::getenv(kOwnHostsVariable) == nullptr) {
        if (!test::canUnshare() || !test::PeerProcess::installed("/usr/bin/mount"))
            GTEST_SKIP() << "cannot run in namespaces of its own";
        std::string output;
        EXPECT_EQ(runCurrentTestWithOwnHosts(output), 0) << output;
        return;
    }
    const std::vector<std::string> both{"UDP:127.0.0.1:5060", "UDP:127.0.0.2:5060"};
    Resolver noDns(nullptr, {TransportKind::UDP}, AddressFamily::Ipv4);
    EXPECT_EQ(targetTexts(noDns.resolve(*SipUri::parse("sip:bob@multi.test"))), both);

    dnstest::ScriptedDnsServer server([](const std::vector<uint8_t>& query) {
        uint16_t type = 0;
        const std::string name = dnstest::queryName(query.data(), query.size(), &type);
        dnstest::Wire wire;
        const bool srv = type == kDnsTypeSrv && name == "_sip._udp.srv.test";
        wire.header(dnstest::queryId(query.data()), srv ? 0x8180 : 0x8183, 1, srv ? 2 : 0, 0, 0).question(name, type);
        if (srv) wire.srv(name, 60, 0, 0, 5070, "multi.test").srv(name, 60, 1, 0, 5071, "localhost");
        return std::vector<dnstest::Datagram>{{wire.bytes}};
    });
    ASSERT_TRUE(server.ready());
    DnsClient::Config config;
    config.nameservers = {server.address()};
    Resolver withDns(std::make_shared<DnsClient>(config), {TransportKind::UDP}, AddressFamily::Ipv4);
    EXPECT_EQ(targetTexts(withDns.resolve(*SipUri::parse("sip:bob@srv.test"))),
              (std::vector<std::string>{"UDP:127.0.0.1:5070", "UDP:127.0.0.2:5070", "UDP:127.0.0.1:5071"}));
}

}  // namespace dns_peer_test
}  // namespace
}  // namespace qvsip
