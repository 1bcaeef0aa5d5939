// Request addressing: host and port texts, URI parameter escaping, the DNS
// servers, the first hop, in-dialog targets, the local host in Via and
// Contact, typed destinations and the line's address of record.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "foundation/NetworkInterface.h"
#include "foundation/SipVia.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace addressing_test {

std::shared_ptr<UserAgent::Impl> makeCore(UserAgentConfig config) {
    return std::make_shared<UserAgent::Impl>(std::move(config));
}

UserAgent::Impl::Line lineWith(const std::string& domain, const std::string& proxy = "",
                               std::optional<TransportKind> transport = std::nullopt) {
    UserAgent::Impl::Line line;
    line.id = 1;
    line.config.user = "alice";
    line.config.domain = domain;
    line.config.proxy = proxy;
    line.config.transport = transport;
    return line;
}

SipTarget targetOf(TransportKind kind, const std::string& host, uint16_t port, uint64_t connection = 0,
                   const std::string& name = "") {
    SipTarget target;
    target.transport = kind;
    if (!host.empty()) target.address = *SocketAddress::parse(host, port);
    target.connectionId = connection;
    target.host = name;
    return target;
}

// Loopback with UDP and TCP running.
UserAgentConfig tcpConfig() {
    UserAgentConfig config = test::loopbackConfig();
    config.enableTcp = true;
    return config;
}

TEST(SplitHostPort, Table) {
    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
    };
    const Case cases[] = {
        {"example.com", "example.com", 0},
        {"example.com:5070", "example.com", 5070},
        {"192.0.2.10:5070", "192.0.2.10", 5070},
        {"[2001:db8::1]:5080", "[2001:db8::1]", 5080},
        {"[2001:db8::1]", "[2001:db8::1]", 0},
        {"[::1]x", "[::1]", 0},
        {"[::1]:", "[::1]", 0},
        {"[2001:db8::1", "[2001:db8::1", 0},
        {"host:abc", "host", 0},
        {"host:", "host", 0},
        {"host:65535", "host", 65535},
        {"host:65536", "host", 0},
        {"host:70000", "host", 0},
        {"host:-1", "host", 0},
        {"host:5060:1", "host", 0},
        {"2001:db8::1", "2001", 0},
        {":5060", "", 5060},
        {" Host :5060", " Host ", 5060},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [host, port] = splitHostPort(c.text);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(EscapeUriParam, Table) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"abcXYZ019", "abcXYZ019"},
        {"-_.!~*'()[]/:&+$", "-_.!~*'()[]/:&+$"},
        {"a b", "a%20b"},
        {"k=v;x", "k%3Dv%3Bx"},
        {"%", "%25"},
        {"?@,\"<>#", "%3F%40%2C%22%3C%3E%23"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"\r\n", "%0D%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(escapeUriParam(c.value), c.escaped);
    }
}

TEST(EscapeUriUser, Table) {
    struct Case {
        std::string user;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"alice", "alice"},
        {"+4930123", "+4930123"},
        {"-_.!~*'()&=+$,;?/", "-_.!~*'()&=+$,;?/"},
        {"+1 (555) 123-4567", "+1%20(555)%20123-4567"},
        {"#31#", "%2331%23"},
        {"a\"b<c>@d:e[f]", "a%22b%3Cc%3E%40d%3Ae%5Bf%5D"},
        // Escapes already written stay; a lone or short '%' does not.
        {"a%20b", "a%20b"},
        {"a%2", "a%252"},
        {"100%", "100%25"},
        {"%zz", "%25zz"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\r\n", 3), "%00%0D%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(escapeUriUser(c.user), c.escaped);
    }
}

TEST(MakeDnsClient, ServersFromTheConfiguration) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> servers; // SocketAddress::toString
    };
    const Case cases[] = {
        {{}, {}},
        {{"[2001:db8::53]:5353"}, {"[2001:db8::53]:5353"}},
        {{"192.0.2.53"}, {"192.0.2.53:53"}},
        {{"192.0.2.53:0"}, {"192.0.2.53:53"}},
        {{"[::1]"}, {"[::1]:53"}},
        {{"dns.example.com"}, {}},
        {{"dns.example.com:53"}, {}},
        {{"garbage:x"}, {}},
        {{"2001:db8::53"}, {}}, // unbracketed IPv6 splits at its first colon
        {{"192.0.2.1", "nonsense", "127.0.0.1:5300"}, {"192.0.2.1:53", "127.0.0.1:5300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.empty() ? std::string("none") : c.entries.front());
        UserAgentConfig config;
        config.dnsServers = c.entries;
        const std::shared_ptr<DnsClient> dns = UserAgent::Impl::makeDnsClient(config);
        ASSERT_NE(dns, nullptr);
        std::vector<std::string> servers;
        for (const SocketAddress& server : dns->config().nameservers) servers.push_back(server.toString());
        EXPECT_EQ(servers, c.servers);
        EXPECT_EQ(dns->config().timeoutMs, 1500);
        EXPECT_EQ(dns->config().attempts, 2);
        EXPECT_TRUE(dns->config().tcpFallback);
        EXPECT_TRUE(dns->config().cacheEnabled);
    }
}

TEST(OutboundUri, Table) {
    auto core = makeCore(UserAgentConfig{});
    struct Case {
        std::string proxy;
        std::optional<TransportKind> forced;
        std::string target;
        std::string uri;
    };
    const Case cases[] = {
        {"192.0.2.5:5080", TransportKind::TCP, "sip:bob@example.com", "sip:192.0.2.5:5080;lr;transport=tcp"},
        {"proxy.example.com", std::nullopt, "sip:bob@example.com", "sip:proxy.example.com;lr"},
        {"[2001:db8::5]:5080", std::nullopt, "sip:bob@example.com", "sip:[2001:db8::5]:5080;lr"},
        {"", std::nullopt, "sip:bob@example.com:5070;user=phone?Subject=x", "sip:bob@example.com:5070;user=phone"},
        {"", TransportKind::TLS, "sip:bob@example.com", "sip:bob@example.com;transport=tls"},
        {"", TransportKind::UDP, "sips:bob@example.com", "sips:bob@example.com;transport=udp"},
        // A transport the target names already stays.
        {"", TransportKind::TCP, "sip:bob@example.com;transport=udp", "sip:bob@example.com;transport=udp"},
        {"", TransportKind::TCP, "sip:bob@example.com;Transport=UDP", "sip:bob@example.com;Transport=UDP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy + " " + c.target);
        const UserAgent::Impl::Line line = lineWith("example.com", c.proxy, c.forced);
        EXPECT_EQ(core->outboundUri(line, *SipUri::parse(c.target)).toString(), c.uri);
    }
}

TEST(TargetUri, Table) {
    auto core = makeCore(UserAgentConfig{});
    struct Case {
        std::string domain;
        std::string text;
        std::optional<std::string> uri;
    };
    const Case cases[] = {
        {"example.com", "sip:bob@example.org", "sip:bob@example.org"},
        {"example.com", "SIP:bob@example.org", "sip:bob@example.org"},
        {"example.com", "sips:bob@example.org:5061", "sips:bob@example.org:5061"},
        {"example.com", "bob@example.org", "sip:bob@example.org"},
        {"", "bob@example.org", "sip:bob@example.org"},
        {"192.0.2.10:5070", "1234", "sip:1234@192.0.2.10:5070"},
        {"[2001:db8::1]", "1234", "sip:1234@[2001:db8::1]"},
        {"example.com", "+4930123", "sip:+4930123@example.com"},
        {"", "1234", std::nullopt},
        {"", "bob", std::nullopt},
        {"example.com", "sip:bob@example.org?Subject=hi&Priority=urgent", "sip:bob@example.org"},
        {"example.com", "bob@example.org?Subject=hi", "sip:bob@example.org"},
        {"example.com", "sip:", std::nullopt},
        {"example.com", "sips:@", std::nullopt},
        // What the grammar does not allow in a user part goes out escaped.
        {"example.com", "+1 (555) 123-4567", "sip:+1%20(555)%20123-4567@example.com"},
        {"example.com", "*97#", "sip:*97%23@example.com"},
        {"example.com", "bob smith@example.org", "sip:bob%20smith@example.org"},
        {"example.com", "sip:j%C3%BCrgen@example.org", "sip:j%C3%BCrgen@example.org"},
        {"example.com", "j\xC3\xBCrgen", "sip:j%C3%BCrgen@example.com"},
        {"example.com", "+4930123;phone-context=example.com", "sip:+4930123;phone-context=example.com@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain + " / " + c.text);
        const std::optional<SipUri> uri = core->targetUri(lineWith(c.domain), c.text);
        ASSERT_EQ(uri.has_value(), c.uri.has_value());
        if (uri) {
            EXPECT_EQ(uri->toString(), *c.uri);
            EXPECT_TRUE(uri->headers.empty());
        }
    }
}

TEST(LocalHost, Table) {
    struct Case {
        std::string publicAddress;
        std::string bind;
        std::string peerHost; // empty: no peer address
        std::string host;
    };
    const Case cases[] = {
        {"203.0.113.5", "127.0.0.1", "::1", "203.0.113.5"},
        {"pbx.example.com", "0.0.0.0", "", "pbx.example.com"},
        {"", "127.0.0.1", "::1", "127.0.0.1"},
        {"", "::1", "", "[::1]"},
        {"", "0.0.0.0", "", "127.0.0.1"},
        {"", "::", "", "127.0.0.1"},
        {"", "0.0.0.0", "127.0.0.1", "127.0.0.1"},
        {"", "::", "::1", "[::1]"},
        {"", "0:0::0", "::1", "[::1]"},
        {"", "not-an-address", "", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publicAddress + " / " + c.bind + " / " + c.peerHost);
        UserAgentConfig config;
        config.publicAddress = c.publicAddress;
        config.bindAddress = c.bind;
        auto core = makeCore(std::move(config));
        const SocketAddress peer = c.peerHost.empty() ? SocketAddress{} : *SocketAddress::parse(c.peerHost, 5060);
        EXPECT_EQ(core->localHost(peer), c.host);
    }
}

// Via, Contact and the first headers of a request as a started agent writes
// them toward a target, for each kind of bind address.
TEST(RequestHeaders, ViaAndContactTable) {
    struct Case {
        std::string bind;
        std::string publicAddress;
        std::string peer;
        std::string host; // expected local host text
    };
    const Case cases[] = {
        {"127.0.0.1", "", "127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "", "127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "", "", "127.0.0.1"},
        {"::1", "", "::1", "[::1]"},
        {"::", "", "::1", "[::1]"},
        {"0.0.0.0", "198.51.100.7", "127.0.0.1", "198.51.100.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind + " / " + c.publicAddress + " / " + c.peer);
        UserAgentConfig config = test::loopbackConfig();
        config.bindAddress = c.bind;
        config.publicAddress = c.publicAddress;
        config.enableTcp = true;
        UserAgent ua(std::move(config));
        ASSERT_TRUE(ua.start());
        UserAgent::Impl& core = *ua.core();
        const uint16_t port = core.localPort(TransportKind::UDP);
        ASSERT_NE(port, 0);
        // TCP takes the number UDP got unless another program holds it for
        // TCP (programs run side by side); each names its own port.
        const uint16_t tcpPort = core.localPort(TransportKind::TCP);
        ASSERT_NE(tcpPort, 0);
        EXPECT_EQ(core.localPort(TransportKind::TLS), 0);

        const SipTarget udp = targetOf(TransportKind::UDP, c.peer, 5060);
        const SipTarget tcp = targetOf(TransportKind::TCP, c.peer, 5060);
        const std::string sentBy = c.host + ":" + std::to_string(port);
        const std::string tcpSentBy = c.host + ":" + std::to_string(tcpPort);

        std::set<std::string> branches;
        for (int i = 0; i < 3; ++i) {
            const std::string via = core.viaValue(udp);
            const std::string prefix = "SIP/2.0/UDP " + sentBy + ";branch=z9hG4bK";
            ASSERT_EQ(via.compare(0, prefix.size(), prefix), 0) << via;
            ASSERT_EQ(via.size(), prefix.size() + 20 + 6) << via;
            EXPECT_EQ(via.substr(via.size() - 6), ";rport");
            branches.insert(via);
        }
        EXPECT_EQ(branches.size(), 3u); // a new branch every time
        EXPECT_EQ(core.viaValue(tcp).compare(0, 12 + tcpSentBy.size(), "SIP/2.0/TCP " + tcpSentBy), 0);

        EXPECT_EQ(core.contactUri("alice", udp), "<sip:alice@" + sentBy + ">");
        EXPECT_EQ(core.contactUri("alice", tcp), "<sip:alice@" + tcpSentBy + ";transport=tcp>");
        // TLS does not run: its port is 0, which a URI leaves out.
        EXPECT_EQ(core.contactUri("alice", targetOf(TransportKind::TLS, c.peer, 5061)),
                  "<sip:alice@" + c.host + ";transport=tls>");

        const SipMessage request = core.newRequest("OPTIONS", *SipUri::parse("sip:bob@example.com"), udp);
        EXPECT_TRUE(request.isRequest);
        EXPECT_EQ(request.method, "OPTIONS");
        EXPECT_EQ(request.requestUri.toString(), "sip:bob@example.com");
        ASSERT_EQ(request.headers.size(), 2u);
        EXPECT_EQ(request.headers[0].name, "Via");
        EXPECT_EQ(request.headers[1].name, "Max-Forwards");
        EXPECT_EQ(request.headers[1].value, "70");
        const std::optional<SipVia> via = request.topVia();
        ASSERT_TRUE(via.has_value());
        EXPECT_TRUE(hasParam(via->params, "rport"));
        EXPECT_TRUE(request.body.empty());
    }
}

// In-dialog targets without DNS, on an agent running UDP and TCP on loopback.
TEST(DialogTarget, Table) {
    UserAgent ua(tcpConfig());
    ASSERT_TRUE(ua.start());
    UserAgent::Impl& core = *ua.core();
    core.lines[1] = lineWith("example.com");
    core.lines[2] = lineWith("example.com", "proxy.example.com");

    const SipTarget udpFallback = targetOf(TransportKind::UDP, "192.0.2.1", 5060, 0, "pbx.example.com");
    const SipTarget tcpFallback = targetOf(TransportKind::TCP, "192.0.2.1", 5060, 7, "pbx.example.com");
    struct Case {
        const char* name;
        int lineId;
        std::string remote;
        std::vector<std::string> routes;
        SipTarget fallback;
        std::string expected; // SipTarget::toString; "fallback" for the fallback itself
    };
    const Case cases[] = {
        {"numeric remote target", 1, "sip:bob@127.0.0.1", {}, udpFallback, "UDP:127.0.0.1:5060"},
        {"first route wins", 1, "sip:bob@127.0.0.1:5090", {"<sip:127.0.0.1:5070;transport=tcp;lr>", "<sip:10.0.0.1>"},
         tcpFallback, "TCP:127.0.0.1:5070#7"},
        {"tcp from udp fallback", 1, "sip:bob@127.0.0.1", {"<sip:127.0.0.1;transport=tcp;lr>"}, udpFallback,
         "TCP:127.0.0.1:5060"},
        {"udp from tcp fallback", 1, "sip:bob@127.0.0.1;transport=udp", {}, tcpFallback, "UDP:127.0.0.1:5060"},
        {"ipv6 in brackets", 1, "sip:bob@[::1]:5092", {}, udpFallback, "UDP:[::1]:5092"},
        {"host name route", 1, "sip:bob@127.0.0.1", {"<sip:proxy.example.com;lr>"}, udpFallback, "fallback"},
        {"host name remote", 1, "sip:bob@pbx.example.com", {}, udpFallback, "fallback"},
        {"unparsable route", 1, "sip:bob@127.0.0.1:5080", {"<sip:broken"}, udpFallback, "UDP:127.0.0.1:5080"},
        {"sips needs TLS", 1, "sips:bob@127.0.0.1", {}, udpFallback, "fallback"},
        {"tls param needs TLS", 1, "sip:bob@127.0.0.1;transport=tls", {}, udpFallback, "fallback"},
        {"unknown transport keeps kind", 1, "sip:bob@127.0.0.1;transport=sctp", {}, tcpFallback,
         "TCP:127.0.0.1:5060#7"},
        {"line with proxy", 2, "sip:bob@127.0.0.1", {}, udpFallback, "fallback"},
        {"unknown line", 9, "sip:bob@127.0.0.1", {}, udpFallback, "UDP:127.0.0.1:5060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SipTarget target = core.loop.invoke(
            [&] { return core.dialogTarget(c.lineId, *SipUri::parse(c.remote), c.routes, c.fallback); });
        if (std::string(c.expected) == "fallback") {
            EXPECT_EQ(target, c.fallback);
        } else {
            EXPECT_EQ(target.toString(), c.expected);
            EXPECT_EQ(target.host, c.fallback.host);
        }
    }

    // With only UDP running, a route asking for TCP falls back.
    UserAgent udpOnly(test::loopbackConfig());
    ASSERT_TRUE(udpOnly.start());
    UserAgent::Impl& plain = *udpOnly.core();
    const SipTarget target = plain.loop.invoke([&] {
        return plain.dialogTarget(1, *SipUri::parse("sip:bob@127.0.0.1;transport=tcp"), {}, udpFallback);
    });
    EXPECT_EQ(target, udpFallback);
}

// A refreshed first hop over TCP (RFC 3261 section 18.1.1): the connection
// the dialog used stays its own while the hop stays where it was; a hop that
// moves goes over a connection to its new address, unless that address is
// where the fallback's connection leads.
TEST(DialogTarget, RefreshedHopKeepsItsConnectionOnlyWhereItStaysTable) {
    UserAgent ua(tcpConfig());
    ASSERT_TRUE(ua.start());
    UserAgent::Impl& core = *ua.core();
    core.lines[1] = lineWith("example.com");

    // The request came over connection 7 from 127.0.0.1:40000; the dialog's
    // hop was its unreachable Contact over that connection.
    const SipTarget fallback = targetOf(TransportKind::TCP, "127.0.0.1", 40000, 7);
    const SipTarget natHop = targetOf(TransportKind::TCP, "10.0.0.5", 5060, 7);
    const SipTarget movedHop = targetOf(TransportKind::TCP, "10.0.0.6", 5060, 0);
    struct Case {
        const char* name;
        std::string remote;
        std::vector<std::string> routes;
        SipTarget previous;
        std::string expected;  // SipTarget::toString
    };
    const Case cases[] = {
        {"the dialog's first hop", "sip:bob@10.0.0.5;transport=tcp", {}, SipTarget{}, "TCP:10.0.0.5:5060#7"},
        {"the same hop again", "sip:bob@10.0.0.5;transport=tcp", {}, natHop, "TCP:10.0.0.5:5060#7"},
        {"another port", "sip:bob@10.0.0.5:5070;transport=tcp", {}, natHop, "TCP:10.0.0.5:5070"},
        {"another host", "sip:bob@10.0.0.6;transport=tcp", {}, natHop, "TCP:10.0.0.6:5060"},
        {"another host, refreshed again", "sip:bob@10.0.0.6;transport=tcp", {}, movedHop, "TCP:10.0.0.6:5060"},
        {"back where the connection leads", "sip:bob@127.0.0.1:40000;transport=tcp", {}, natHop,
         "TCP:127.0.0.1:40000#7"},
        {"a route set that stays", "sip:bob@10.0.0.6;transport=tcp", {"<sip:10.0.0.5;transport=tcp;lr>"}, natHop,
         "TCP:10.0.0.5:5060#7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SipTarget target = core.loop.invoke([&] {
            return core.refreshedTarget(1, *SipUri::parse(c.remote), c.routes, fallback, c.previous);
        });
        EXPECT_EQ(target.toString(), c.expected);
    }
}

TEST(LineUri, Table) {
    struct Case {
        std::string bind;
        std::string domain;
        std::string expected; // "{port}" stands for the UDP port, "{route}" for the routed local host
    };
    const Case cases[] = {
        {"127.0.0.1", "example.com:5070", "sip:alice@example.com:5070"},
        {"127.0.0.1", "example.com", "sip:alice@example.com"},
        {"127.0.0.1", "[2001:db8::1]:5062", "sip:alice@[2001:db8::1]:5062"},
        {"127.0.0.1", "", "sip:alice@127.0.0.1:{port}"},
        {"::1", "", "sip:alice@[::1]:{port}"},
        {"0.0.0.0", "", "sip:alice@{route}:{port}"},
    };
    // The local address toward a public resolver, as the system routes it; a
    // machine without a route falls back to loopback.
    const auto routed = localAddressToward(*SocketAddress::parse("9.9.9.9", 53));
    const std::string route = routed ? routed->hostString() : "127.0.0.1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind + " / " + c.domain);
        UserAgentConfig config = test::loopbackConfig();
        config.bindAddress = c.bind;
        UserAgent ua(std::move(config));
        ASSERT_TRUE(ua.start());
        UserAgent::Impl& core = *ua.core();
        std::string expected = c.expected;
        const auto replace = [&](const std::string& key, const std::string& value) {
            const size_t at = expected.find(key);
            if (at != std::string::npos) expected.replace(at, key.size(), value);
        };
        replace("{route}", route);
        replace("{port}", std::to_string(core.localPort(TransportKind::UDP)));
        EXPECT_EQ(core.lineUri(lineWith(c.domain)).toString(), expected);
    }
    // Without UDP the address of record of a line without domain has no port.
    UserAgentConfig tcpOnly = test::loopbackConfig();
    tcpOnly.enableUdp = false;
    tcpOnly.enableTcp = true;
    UserAgent ua(std::move(tcpOnly));
    ASSERT_TRUE(ua.start());
    EXPECT_EQ(ua.core()->lineUri(lineWith("")).toString(), "sip:alice@127.0.0.1");
}

}  // namespace addressing_test
}  // namespace
}  // namespace qvsip
