#include "sip/Resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DnsScriptedServer.h"
#include "DnsTestMessages.h"
#include "foundation/tests/UnresolvableHost.h"
#include "sip/DnsClient.h"

namespace qvsip {
namespace {
namespace resolver_test {

using dnstest::Datagram;
using dnstest::ScriptedDnsServer;
using dnstest::Wire;

struct Srv { uint16_t priority, weight, port; std::string target; };
struct Naptr { uint16_t order, preference; std::string flags, services, replacement; };

// A zone of SRV and NAPTR records served from a table; other names get a
// name error.
struct Zone {
    std::map<std::string, std::vector<Srv>> srv;
    std::map<std::string, std::vector<Naptr>> naptr;

    std::vector<uint8_t> answer(const std::vector<uint8_t>& query) const {
        uint16_t type = 0;
        const std::string name = dnstest::queryName(query.data(), query.size(), &type);
        Wire records;
        uint16_t count = 0;
        if (type == kDnsTypeSrv && srv.count(name)) {
            for (const auto& r : srv.at(name)) { records.srv(name, 300, r.priority, r.weight, r.port, r.target); ++count; }
        }
        if (type == kDnsTypeNaptr && naptr.count(name)) {
            for (const auto& r : naptr.at(name)) { records.naptr(name, 300, r.order, r.preference, r.flags, r.services, "", r.replacement); ++count; }
        }
        const bool known = srv.count(name) || naptr.count(name);
        Wire wire;
        wire.header(dnstest::queryId(query.data()), known ? 0x8180 : 0x8183, 1, count, 0, 0).question(name, type);
        wire.bytes.insert(wire.bytes.end(), records.bytes.begin(), records.bytes.end());
        return wire.bytes;
    }
};

struct Fixture {
    Zone zone;
    std::unique_ptr<ScriptedDnsServer> server;
    std::shared_ptr<DnsClient> dns;

    explicit Fixture(Zone z) : zone(std::move(z)) {
        server = std::make_unique<ScriptedDnsServer>(
            [this](const std::vector<uint8_t>& q) { return std::vector<Datagram>{{zone.answer(q)}}; });
        DnsClient::Config config;
        config.nameservers = {server->address()};
        config.timeoutMs = 1000;
        config.attempts = 1;
        dns = std::make_shared<DnsClient>(config);
    }
};

SipUri uri(const char* text) {
    auto parsed = SipUri::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SipUri{});
}

const std::vector<TransportKind> kUdpTcp{TransportKind::UDP, TransportKind::TCP};

TEST(Resolver, IpLiteralTable) {
    struct Case { const char* host; bool literal; };
    for (const Case c : {Case{"10.0.0.1", true}, Case{"::1", true}, Case{"[::1]", true}, Case{"[::1", false},
                         Case{"example.com", false}, Case{"", false}, Case{"[]", false}, Case{"1.2.3", false},
                         Case{"[2001:db8::1]", true}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isIpLiteral(c.host), c.literal);
    }
}

TEST(Resolver, SrvPrefixes) {
    EXPECT_STREQ(srvPrefix(TransportKind::UDP), "_sip._udp.");
    EXPECT_STREQ(srvPrefix(TransportKind::TCP), "_sip._tcp.");
    EXPECT_STREQ(srvPrefix(TransportKind::TLS), "_sips._tcp.");
    EXPECT_STREQ(srvPrefix(static_cast<TransportKind>(9)), "_sip._udp.");
}

TEST(Resolver, LiteralsNeedNoDns) {
    Fixture f({});
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp);
    auto v4 = resolver.resolve(uri("sip:alice@192.0.2.10"));
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_EQ(v4[0].toString(), "UDP:192.0.2.10:5060");
    EXPECT_EQ(v4[0].host, "192.0.2.10");
    auto v6 = resolver.resolve(uri("sip:alice@[2001:db8::1]:5070;transport=tcp"));
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].toString(), "TCP:[2001:db8::1]:5070");
    EXPECT_EQ(v6[0].host, "2001:db8::1");
    EXPECT_EQ(v6[0].connectionId, 0u);
    EXPECT_EQ(f.server->udpQueries(), 0);
}

TEST(Resolver, ExplicitPortSkipsDns) {
    Fixture f({});
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp, AddressFamily::Ipv4);
    auto targets = resolver.resolve(uri("sip:alice@localhost:5080"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].address.toString(), "127.0.0.1:5080");
    EXPECT_EQ(targets[0].host, "localhost");
    EXPECT_EQ(f.server->udpQueries(), 0);
}

TEST(Resolver, MaddrReplacesHost) {
    Resolver resolver(nullptr, kUdpTcp);
    auto targets = resolver.resolve(uri("sip:alice@example.com;maddr=192.0.2.77"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "UDP:192.0.2.77:5060");
    EXPECT_EQ(targets[0].host, "192.0.2.77");
}

TEST(Resolver, ForcedTransportRules) {
    Resolver resolver(nullptr, kUdpTcp);
    EXPECT_TRUE(resolver.resolve(uri("sips:alice@192.0.2.1")).empty());
    EXPECT_TRUE(resolver.resolve(uri("sip:alice@192.0.2.1;transport=sctp")).empty());
    EXPECT_TRUE(resolver.resolve(uri("sip:alice@192.0.2.1;transport=tls")).empty());
    Resolver udpOnly(nullptr, {TransportKind::UDP});
    EXPECT_TRUE(udpOnly.resolve(uri("sip:alice@192.0.2.1;transport=TCP")).empty());
    auto udp = udpOnly.resolve(uri("sip:alice@192.0.2.1;transport=UDP"));
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].transport, TransportKind::UDP);
    Resolver tcpOnly(nullptr, {TransportKind::TCP});
    auto first = tcpOnly.resolve(uri("sip:alice@192.0.2.1"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].transport, TransportKind::TCP);
}

TEST(Resolver, NaptrOrderDecidesTransports) {
    Zone zone;
    zone.naptr["example.com"] = {{20, 0, "s", "SIP+D2U", "_sip._udp.example.com"},
                                 {10, 0, "S", "SIP+D2T", "_sip._tcp.example.com"}};
    zone.srv["_sip._udp.example.com"] = {{0, 0, 5060, "127.0.0.1"}};
    zone.srv["_sip._tcp.example.com"] = {{0, 0, 5062, "127.0.0.2"}};
    Fixture f(zone);
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp);
    auto targets = resolver.resolve(uri("sip:alice@example.com"));
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].toString(), "TCP:127.0.0.2:5062");
    EXPECT_EQ(targets[1].toString(), "UDP:127.0.0.1:5060");
    EXPECT_EQ(targets[0].host, "example.com");

    Resolver udpOnly(f.dns, {TransportKind::UDP});
    auto udp = udpOnly.resolve(uri("sip:alice@example.com"));
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].toString(), "UDP:127.0.0.1:5060");
}

TEST(Resolver, NaptrFlagsMustBeS) {
    Zone zone;
    zone.naptr["example.org"] = {{10, 0, "SA", "SIP+D2T", "_sip._tcp.a.example.org"},
                                 {11, 0, "U", "SIP+D2T", "_sip._tcp.b.example.org"},
                                 {12, 0, "s", "SIP+D2W", "_sip._ws.example.org"},
                                 {13, 0, "S", "sip+d2t", "_sip._tcp.c.example.org"}};
    zone.srv["_sip._tcp.a.example.org"] = {{0, 0, 1, "127.0.0.1"}};
    zone.srv["_sip._tcp.b.example.org"] = {{0, 0, 2, "127.0.0.1"}};
    zone.srv["_sip._tcp.c.example.org"] = {{0, 0, 3, "127.0.0.1"}};
    Fixture f(zone);
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp);
    auto targets = resolver.resolve(uri("sip:example.org"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "TCP:127.0.0.1:3");
}

TEST(Resolver, SrvWithoutNaptrPerTransport) {
    Zone zone;
    zone.srv["_sip._tcp.example.net"] = {{0, 0, 5070, "127.0.0.9"}};
    Fixture f(zone);
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp);
    auto targets = resolver.resolve(uri("sip:bob@example.net"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "TCP:127.0.0.9:5070");
}

TEST(Resolver, UnresolvableSrvTargetIsSkipped) {
    Zone zone;
    zone.srv["_sip._udp.example.net"] = {{0, 0, 5070, test::kUnresolvableHost}, {1, 0, 5071, "127.0.0.8"}};
    Fixture f(zone);
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, {TransportKind::UDP});
    auto targets = resolver.resolve(uri("sip:bob@example.net"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "UDP:127.0.0.8:5071");
}

TEST(Resolver, AddressFallbackWithAndWithoutDns) {
    Fixture f({});
    ASSERT_TRUE(f.server->ready());
    Resolver resolver(f.dns, kUdpTcp, AddressFamily::Ipv4);
    auto targets = resolver.resolve(uri("sip:bob@localhost"));
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].toString(), "UDP:127.0.0.1:5060");
    EXPECT_GE(f.server->udpQueries(), 1);

    Resolver noDns(nullptr, kUdpTcp, AddressFamily::Ipv4);
    auto direct = noDns.resolve(uri("sip:bob@localhost"));
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].toString(), "UDP:127.0.0.1:5060");
    EXPECT_TRUE(noDns.resolve(uri((std::string("sip:bob@") + test::kUnresolvableHost).c_str())).empty());
}

// RFC 3263 section 4.2: the host's own address only when the SRV records do
// not exist, not when DNS gave no answer about them.
TEST(Resolver, AddressFallbackOnlyWhenSrvRecordsDoNotExist) {
    struct Case {
        const char* name;
        uint16_t flags;  // 0: no answer at all
        bool fallsBack;
    };
    const Case cases[] = {
        {"name error", 0x8183, true},
        {"no records of the type", 0x8180, true},
        {"server failure", 0x8182, false},
        {"refused", 0x8185, false},
        {"time-out", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDnsServer server([flags = c.flags](const std::vector<uint8_t>& q) {
            if (flags == 0) return std::vector<Datagram>{};
            uint16_t type = 0;
            const std::string name = dnstest::queryName(q.data(), q.size(), &type);
            Wire wire;
            wire.header(dnstest::queryId(q.data()), flags, 1, 0, 0, 0).question(name, type);
            return std::vector<Datagram>{{wire.bytes}};
        });
        ASSERT_TRUE(server.ready());
        DnsClient::Config config;
        config.nameservers = {server.address()};
        config.timeoutMs = 200;
        config.attempts = 1;
        Resolver resolver(std::make_shared<DnsClient>(config), kUdpTcp, AddressFamily::Ipv4);
        const auto targets = resolver.resolve(uri("sip:bob@localhost"));
        if (c.fallsBack) {
            ASSERT_EQ(targets.size(), 1u);
            EXPECT_EQ(targets[0].toString(), "UDP:127.0.0.1:5060");
        } else {
            EXPECT_TRUE(targets.empty());
        }
        // NAPTR, then SRV for UDP and for TCP.
        EXPECT_EQ(server.udpQueries(), 3);
    }
}

// SRV records that exist but name no host we can reach are not "no SRV
// records": the domain's own address is not taken in their place.
TEST(Resolver, NoAddressFallbackWhenSrvRecordsExist) {
    struct Case {
        const char* name;
        std::vector<Srv> records;
        AddressFamily family;
    };
    // The second case tells only where localhost has an IPv6 address.
    const Case cases[] = {
        {"target without an address", {{0, 0, 5070, test::kUnresolvableHost}}, AddressFamily::Ipv4},
        {"target of the other family", {{0, 0, 5070, "127.0.0.3"}}, AddressFamily::Ipv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zone zone;
        zone.srv["_sip._udp.localhost"] = c.records;
        Fixture f(zone);
        ASSERT_TRUE(f.server->ready());
        Resolver resolver(f.dns, kUdpTcp, c.family);
        EXPECT_TRUE(resolver.resolve(uri("sip:bob@localhost")).empty());
    }
}

TEST(Resolver, OtherFamilyHostGivesWayToTheNext) {
    Zone zone;
    zone.srv["_sip._udp.example.net"] = {{0, 0, 5060, "127.0.0.3"}, {1, 0, 5062, "localhost"}};
    // Literals only for IPv6: where the hosts file gives localhost no IPv6
    // address, its lookup would go to the system's DNS servers.
    zone.srv["_sip._udp.example.org"] = {{0, 0, 5060, "127.0.0.3"}, {1, 0, 5062, "127.0.0.4"}};
    Fixture f(zone);
    ASSERT_TRUE(f.server->ready());
    Resolver v4(f.dns, {TransportKind::UDP}, AddressFamily::Ipv4);
    auto both = v4.resolve(uri("sip:bob@example.net"));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].address.toString(), "127.0.0.3:5060");
    EXPECT_EQ(both[1].address.toString(), "127.0.0.1:5062");
    EXPECT_TRUE(v4.resolve(uri("sip:bob@[::1]")).empty());

    // An IPv6 socket never gets an IPv4 target: each such host gives way to
    // the next record.
    Resolver v6(f.dns, {TransportKind::UDP}, AddressFamily::Ipv6);
    EXPECT_TRUE(v6.resolve(uri("sip:bob@example.org")).empty());
    auto literal = v6.resolve(uri("sip:bob@[::1]"));
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].address.toString(), "[::1]:5060");
}

}  // namespace resolver_test
}  // namespace
}  // namespace qvsip
