#include "sip/DnsClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "DnsScriptedServer.h"
#include "DnsTestMessages.h"
#include "foundation/TextUtil.h"

namespace qvsip {
namespace {
namespace dns_client_test {

using dnstest::Datagram;
using dnstest::ScriptedDnsServer;
using dnstest::Wire;

// An answer to the query: its id and question echoed, flags as given, one SRV
// record (or none with withRecord false).
std::vector<uint8_t> answerTo(const std::vector<uint8_t>& query, uint16_t flags = 0x8180, bool withRecord = true,
                              uint32_t ttl = 300, const std::string& target = "sip1.example.com") {
    uint16_t type = 0;
    const std::string name = dnstest::queryName(query.data(), query.size(), &type);
    Wire wire;
    wire.header(dnstest::queryId(query.data()), flags, 1, withRecord ? 1 : 0, 0, 0).question(name, type);
    if (withRecord) wire.srv(name, ttl, 10, 0, 5060, target);
    return wire.bytes;
}

DnsClient::Config configFor(const ScriptedDnsServer& server, int timeoutMs = 1500, int attempts = 2) {
    DnsClient::Config config;
    config.nameservers = {server.address()};
    config.timeoutMs = timeoutMs;
    config.attempts = attempts;
    return config;
}

TEST(DnsClient, ConfigIsNormalised) {
    DnsClient::Config config;
    config.attempts = 0;
    config.timeoutMs = -5;
    DnsClient client(config);
    EXPECT_EQ(client.config().attempts, 1);
    EXPECT_EQ(client.config().timeoutMs, 1500);
    DnsClient defaults;
    EXPECT_EQ(defaults.config().attempts, 2);
    EXPECT_EQ(defaults.config().timeoutMs, 1500);
    EXPECT_TRUE(defaults.config().tcpFallback);
    EXPECT_TRUE(defaults.config().cacheEnabled);
}

TEST(DnsClient, AnswersAndCachesByLowerCaseName) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    auto records = client.srv("_sip._udp.example.com");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "sip1.example.com");
    EXPECT_EQ(records[0].port, 5060);
    EXPECT_TRUE(client.query("_SIP._UDP.Example.COM.", kDnsTypeSrv));
    EXPECT_EQ(server.udpQueries(), 1);
    EXPECT_EQ(client.cacheSize(), 1u);
    client.clearCache();
    EXPECT_TRUE(client.query("_sip._udp.example.com", kDnsTypeSrv));
    EXPECT_EQ(server.udpQueries(), 2);
}

TEST(DnsClient, NoCacheWhenDisabled) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
    ASSERT_TRUE(server.ready());
    auto config = configFor(server);
    config.cacheEnabled = false;
    DnsClient client(config);
    EXPECT_TRUE(client.query("a.example", kDnsTypeSrv));
    EXPECT_TRUE(client.query("a.example", kDnsTypeSrv));
    EXPECT_EQ(server.udpQueries(), 2);
    EXPECT_EQ(client.cacheSize(), 0u);
}

TEST(DnsClient, StrayDatagramsDoNotEndTheWait) {
    // Wrong id, wrong question, wrong sender port, then the real answer.
    ScriptedDnsServer server([](const std::vector<uint8_t>& q) {
        std::vector<uint8_t> wrongId = answerTo(q, 0x8180, true, 300, "forged.example.com");
        wrongId[1] ^= 1;
        std::vector<uint8_t> otherQuestion;
        {
            Wire wire;
            wire.header(dnstest::queryId(q.data()), 0x8180, 1, 1, 0, 0)
                .question("_sip._udp.evil.example", 33)
                .srv("_sip._udp.evil.example", 300, 0, 0, 5060, "forged.example.com");
            otherQuestion = wire.bytes;
        }
        return std::vector<Datagram>{{wrongId},
                                     {otherQuestion},
                                     {answerTo(q, 0x8180, true, 300, "forged.example.com"), true},
                                     {answerTo(q)}};
    });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    auto records = client.srv("_sip._udp.example.com");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "sip1.example.com");
}

TEST(DnsClient, OversizedDatagramIsNotTaken) {
    ScriptedDnsServer server([](const std::vector<uint8_t>& q) {
        std::vector<uint8_t> big = answerTo(q, 0x8180, true, 300, "big.example.com");
        big.resize(5000, 0);  // trailing bytes are allowed, the size is not
        return std::vector<Datagram>{{big}, {answerTo(q)}};
    });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    auto records = client.srv("_sip._udp.example.com");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "sip1.example.com");
}

TEST(DnsClient, PointerLoopIsIgnoredUntilTimeout) {
    ScriptedDnsServer server([](const std::vector<uint8_t>& q) {
        Wire wire;
        wire.header(dnstest::queryId(q.data()), 0x8180, 1, 0, 0, 0).u16(0xC00C).u16(33).u16(1);
        return std::vector<Datagram>{{wire.bytes}};
    });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server, 200, 1));
    EXPECT_FALSE(client.query("_sip._udp.example.com", kDnsTypeSrv));
    EXPECT_EQ(server.udpQueries(), 1);
}

TEST(DnsClient, ServerFailureMovesOnAndCountsAttempts) {
    ScriptedDnsServer failing([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8182, false)}}; });
    ScriptedDnsServer good([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
    ASSERT_TRUE(failing.ready() && good.ready());
    DnsClient::Config config;
    config.nameservers = {failing.address(), good.address()};
    DnsClient client(config);
    EXPECT_EQ(client.srv("_sip._udp.example.com").size(), 1u);
    EXPECT_EQ(failing.udpQueries(), 1);
    EXPECT_EQ(good.udpQueries(), 1);

    DnsClient onlyFailing(configFor(failing, 1500, 3));
    EXPECT_FALSE(onlyFailing.query("_sip._udp.example.com", kDnsTypeSrv));
    EXPECT_EQ(failing.udpQueries(), 4);
}

TEST(DnsClient, NameErrorIsAcceptedAndCached) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8183, false)}}; });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    auto response = client.query("nothing.example", kDnsTypeNaptr);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rcode, 3);
    EXPECT_TRUE(client.naptr("nothing.example").empty());
    EXPECT_EQ(server.udpQueries(), 1);
}

TEST(DnsClient, TruncatedAnswerIsAskedAgainOverTcp) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8380, false)}}; },
                             [](const auto& q) { return answerTo(q, 0x8180, true, 300, "tcp.example.com"); });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    auto records = client.srv("_sip._udp.example.com");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tcp.example.com");
    EXPECT_EQ(server.tcpQueries(), 1);
}

// An SRV answer as a resolver builds it, with the offset where each record
// ends: enough long targets to pass 512 bytes.
struct BigAnswer {
    std::vector<uint8_t> bytes;
    std::vector<size_t> recordEnds;
};

constexpr uint16_t kBigRecords = 24;

BigAnswer bigAnswer(const std::vector<uint8_t>& query, uint16_t flags, uint16_t records, uint16_t counted) {
    uint16_t type = 0;
    const std::string name = dnstest::queryName(query.data(), query.size(), &type);
    Wire wire;
    wire.header(dnstest::queryId(query.data()), flags, 1, counted, 0, 0).question(name, type);
    BigAnswer answer;
    for (uint16_t i = 0; i < records; ++i) {
        wire.srv(name, 300, 10, i, 5060, "server-" + std::to_string(i) + "-with-a-rather-long-name.pool.example.com");
        answer.recordEnds.push_back(wire.size());
    }
    answer.bytes = wire.bytes;
    return answer;
}

// The answer cut at 512 bytes, TC set, counts naming every record: inside a
// record, or at the end of the last record that fits.
std::vector<uint8_t> cutAnswer(const std::vector<uint8_t>& query, bool atRecordEnd) {
    BigAnswer whole = bigAnswer(query, 0x8380, kBigRecords, kBigRecords);
    size_t cut = 512;
    if (atRecordEnd) {
        cut = 0;
        for (size_t end : whole.recordEnds)
            if (end <= 512) cut = end;
    }
    whole.bytes.resize(cut);
    return whole.bytes;
}

std::vector<uint8_t> refusedWithoutQuestion(const std::vector<uint8_t>& query) {
    Wire wire;
    wire.header(dnstest::queryId(query.data()), 0x8185, 0, 0, 0, 0);
    return wire.bytes;
}

TEST(DnsClient, CutAnswerHasItsLastRecordCutAtFiveHundredTwelve) {
    const std::vector<uint8_t> query = buildDnsQuery(1, "_sip._udp.example.com", kDnsTypeSrv);
    const BigAnswer whole = bigAnswer(query, 0x8180, kBigRecords, kBigRecords);
    ASSERT_GT(whole.bytes.size(), 512u);
    for (size_t end : whole.recordEnds) EXPECT_NE(end, 512u);
    EXPECT_LT(cutAnswer(query, true).size(), 512u);
}

// Answers as resolvers and home routers send them over UDP: what one exchange
// makes of each, and what a lookup with a second server behind returns.
TEST(DnsClient, UdpAnswersAsResolversSendThem) {
    struct Row {
        const char* name;
        std::function<std::vector<Datagram>(const std::vector<uint8_t>&)> udp;
        // The exchange: an answer (its code and records) or none.
        bool answered;
        int rcode;
        size_t exchangedRecords;
        int tcpQueries;
        // The lookup over this server, then a backup with one record.
        size_t lookedUpRecords;
        int backupQueries;
    };
    const Row rows[] = {
        {"cut at 512 inside a record",
         [](const auto& q) { return std::vector<Datagram>{{cutAnswer(q, false)}}; }, true, 0, kBigRecords, 1,
         kBigRecords, 0},
        {"cut at a record's end", [](const auto& q) { return std::vector<Datagram>{{cutAnswer(q, true)}}; }, true, 0,
         kBigRecords, 1, kBigRecords, 0},
        {"TC set on a whole answer",
         [](const auto& q) { return std::vector<Datagram>{{bigAnswer(q, 0x8380, 3, 3).bytes}}; }, true, 0,
         kBigRecords, 1, kBigRecords, 0},
        {"REFUSED without a question",
         [](const auto& q) { return std::vector<Datagram>{{refusedWithoutQuestion(q)}}; }, true, 5, 0, 0, 1, 1},
        {"a time-out", [](const auto&) { return std::vector<Datagram>{}; }, false, 0, 0, 0, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedDnsServer server(row.udp, [](const auto& q) { return bigAnswer(q, 0x8180, kBigRecords, kBigRecords).bytes; });
        ScriptedDnsServer backup([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
        ASSERT_TRUE(server.ready() && backup.ready());

        // A row that is answered ends at its answer: it gets a bound a loaded
        // machine keeps; the row that times out waits the short one.
        const int waitMs = row.answered ? 5000 : 300;
        DnsClient alone(configFor(server, waitMs, 1));
        const auto exchanged = alone.exchange(server.address(), "_sip._udp.example.com", kDnsTypeSrv);
        EXPECT_EQ(exchanged.has_value(), row.answered);
        EXPECT_EQ(server.tcpQueries(), row.tcpQueries);
        if (exchanged) {
            EXPECT_EQ(exchanged->rcode, row.rcode);
            EXPECT_EQ(exchanged->srv.size(), row.exchangedRecords);
            EXPECT_FALSE(exchanged->truncated);
        }

        DnsClient::Config config = configFor(server, waitMs, 1);
        config.nameservers.push_back(backup.address());
        DnsClient client(config);
        EXPECT_EQ(client.srv("_sip._udp.example.com").size(), row.lookedUpRecords);
        EXPECT_EQ(backup.udpQueries(), row.backupQueries);
    }
}

// Two servers: the first takes every question and answers none.
struct SilentThenGood {
    ScriptedDnsServer silent{[](const auto&) { return std::vector<Datagram>{}; }};
    ScriptedDnsServer good{[](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; }};

    bool ready() const { return silent.ready() && good.ready(); }
    DnsClient::Config config() const {
        DnsClient::Config config;
        config.nameservers = {silent.address(), good.address()};
        config.timeoutMs = 200;
        return config;
    }
};

TEST(DnsClient, SilentServerIsAskedLastForAWhile) {
    SilentThenGood servers;
    ASSERT_TRUE(servers.ready());
    DnsClient::Config config = servers.config();
    DnsClient client(config);
    EXPECT_EQ(client.srv("_sip._udp.a.example").size(), 1u);
    EXPECT_EQ(client.srv("_sip._udp.b.example").size(), 1u);
    EXPECT_EQ(client.srv("_sip._udp.c.example").size(), 1u);
    EXPECT_EQ(servers.silent.udpQueries(), 1);
    EXPECT_EQ(servers.good.udpQueries(), 3);

    // Its time up, it is asked first again; an answer clears it at once.
    config.silentServerHoldOffMs = 0;
    DnsClient forgetting(config);
    EXPECT_EQ(forgetting.srv("_sip._udp.a.example").size(), 1u);
    EXPECT_EQ(forgetting.srv("_sip._udp.b.example").size(), 1u);
    EXPECT_EQ(servers.silent.udpQueries(), 3);
    EXPECT_EQ(servers.good.udpQueries(), 5);
}

// Lookups on several threads at once share what they learn of the servers.
TEST(DnsClient, ConcurrentLookupsShareTheSilentServers) {
    SilentThenGood servers;
    ASSERT_TRUE(servers.ready());
    DnsClient::Config config = servers.config();
    DnsClient client(config);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                answered += client.srv("_sip._udp.h" + std::to_string(t * 5 + i) + ".example").size() == 1;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 20);
    // Each thread asked the silent server at most once before it was known.
    EXPECT_LE(servers.silent.udpQueries(), 4);
}

TEST(DnsClient, TruncatedKeptWithoutFallback) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8380)}}; });
    ASSERT_TRUE(server.ready());
    auto config = configFor(server);
    config.tcpFallback = false;
    DnsClient client(config);
    auto response = client.query("_sip._udp.example.com", kDnsTypeSrv);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->truncated);
}

TEST(DnsClient, TruncationThenRefusedTcpGivesNothing) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8380)}}; });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server, 1500, 1));
    EXPECT_FALSE(client.query("_sip._udp.example.com", kDnsTypeSrv));
    EXPECT_EQ(server.udpQueries(), 1);
}

TEST(DnsClient, TcpAnswerToAnotherQuestionIsRefused) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q, 0x8380, false)}}; },
                             [](const std::vector<uint8_t>& q) {
                                 Wire wire;
                                 wire.header(dnstest::queryId(q.data()), 0x8180, 1, 1, 0, 0)
                                     .question("other.example", 33)
                                     .srv("other.example", 60, 0, 0, 5060, "forged.example.com");
                                 return wire.bytes;
                             });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server, 1500, 1));
    EXPECT_FALSE(client.query("_sip._udp.example.com", kDnsTypeSrv));
}

TEST(DnsClient, InvalidNamesAreNeverSent) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    for (const std::string& name : std::vector<std::string>{"", ".", "a.example..", "a b.example", "a..b", std::string(64, 'x') + ".example",
                                   std::string("nul\0.example", 12), "bad/char.example"}) {
        EXPECT_FALSE(client.query(name, kDnsTypeSrv));
    }
    EXPECT_EQ(server.udpQueries(), 0);
}

TEST(DnsClient, CacheIsBounded) {
    ScriptedDnsServer server([](const auto& q) { return std::vector<Datagram>{{answerTo(q)}}; });
    ASSERT_TRUE(server.ready());
    DnsClient client(configFor(server));
    for (size_t i = 0; i < DnsClient::kMaxCacheEntries + 20; ++i)
        ASSERT_TRUE(client.query("h" + std::to_string(i) + ".example", kDnsTypeSrv));
    EXPECT_EQ(client.cacheSize(), DnsClient::kMaxCacheEntries);
}

TEST(DnsClient, OverrideListServesUnconfiguredClients) {
    DnsClient::Config config;
    DnsClient::setNameserverOverride({*SocketAddress::parse("192.0.2.53", 0), *SocketAddress::parse("::1", 5353)});
    DnsClient client(config);
    auto servers = client.nameservers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].toString(), "192.0.2.53:53");
    EXPECT_EQ(servers[1].toString(), "[::1]:5353");
    DnsClient::setNameserverOverride({});
}

TEST(DnsClient, CacheLifetimeTable) {
    struct Case { int rcode; bool records; uint32_t minTtl; long long seconds; };
    const Case cases[] = {
        {3, true, 300, 60}, {0, false, 300, 60}, {0, true, 0, 1}, {0, true, 300, 300}, {0, true, 86400, 3600},
    };
    for (const auto& c : cases) {
        DnsResponse response;
        response.rcode = c.rcode;
        response.minTtl = c.minTtl;
        if (c.records) response.srv.push_back({0, 0, 5060, "a.example", c.minTtl});
        EXPECT_EQ(dnsCacheLifetime(response).count(), c.seconds) << c.rcode << " " << c.minTtl;
    }
    DnsResponse addressOnly;
    addressOnly.minTtl = 30;
    addressOnly.addresses.push_back({"a.example", *SocketAddress::parse("192.0.2.1", 0)});
    EXPECT_EQ(dnsCacheLifetime(addressOnly).count(), 30);
}

TEST(DnsClient, ResolvConfTable) {
    const char* text =
        "# generated\n"
        "search example.com\n"
        "nameserver 192.0.2.1\n"
        "nameserver\t2001:db8::53  # comment\n"
        "nameserver 192.0.2.1\n"
        "nameserver fec0:0:0:ffff::1\n"
        "nameserver FEC0:0:0:ffff::2\n"
        "nameserver fe80::1%eth0\n"
        "nameserver dns.example.com\n"
        "nameservers 192.0.2.9\n"
        "; nameserver 192.0.2.8\n"
        "  nameserver 192.0.2.7\r\n"
        "options ndots:2\n";
    auto servers = DnsClient::nameserversFromResolvConf(text);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].toString(), "192.0.2.1:53");
    EXPECT_EQ(servers[1].toString(), "[2001:db8::53]:53");
    EXPECT_EQ(servers[2].toString(), "192.0.2.7:53");
    EXPECT_TRUE(DnsClient::nameserversFromResolvConf("").empty());
}

TEST(SrvOrder, PriorityFirstRootTargetsDropped) {
    std::vector<DnsSrvRecord> records{
        {20, 0, 1, "c.example", 60}, {10, 0, 2, "a.example", 60}, {10, 0, 3, "", 60}, {5, 0, 4, ".", 60},
        {10, 0, 5, "b.example", 60},
    };
    auto ordered = orderSrvRecords(records);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].priority, 10);
    EXPECT_EQ(ordered[1].priority, 10);
    EXPECT_EQ(ordered[2].target, "c.example");
    // Equal zero weights: the draw is always 0, so stable order is kept.
    EXPECT_EQ(ordered[0].target, "a.example");
    EXPECT_EQ(ordered[1].target, "b.example");
    EXPECT_TRUE(orderSrvRecords({{0, 0, 0, ".", 0}}).empty());
}

TEST(SrvOrder, WeightsDecideStatistically) {
    const std::vector<DnsSrvRecord> records{
        {1, 90, 1, "heavy.example", 60}, {1, 0, 2, "zero.example", 60}, {1, 10, 3, "light.example", 60}};
    std::map<std::string, int> first;
    constexpr int kRuns = 20000;
    for (int i = 0; i < kRuns; ++i) ++first[orderSrvRecords(records)[0].target];
    // Expected shares 90/101, 10/101 and 1/101; the bounds are many standard
    // deviations wide.
    EXPECT_NEAR(first["heavy.example"] / double(kRuns), 90.0 / 101, 0.02);
    EXPECT_NEAR(first["light.example"] / double(kRuns), 10.0 / 101, 0.02);
    EXPECT_NEAR(first["zero.example"] / double(kRuns), 1.0 / 101, 0.006);
}

}  // namespace dns_client_test
}  // namespace
}  // namespace qvsip

namespace qvsip {
namespace {
namespace dns_client_test {

TEST(DnsClient, SystemServersAreFiltered) {
    // Whatever this machine has: port 53, no site-local defaults, no repeats.
    auto servers = DnsClient::systemNameservers();
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(servers[i].toString());
        EXPECT_EQ(servers[i].port(), 53);
        EXPECT_FALSE(istartsWith(servers[i].ipString(), "fec0:"));
        for (size_t j = i + 1; j < servers.size(); ++j) EXPECT_FALSE(servers[i] == servers[j]);
    }
}

TEST(DnsClient, AppendNameserverFilters) {
    std::vector<SocketAddress> list;
    appendNameserver(list, SocketAddress{});
    appendNameserver(list, *SocketAddress::parse("fec0:0:0:ffff::1", 53));
    appendNameserver(list, *SocketAddress::parse("192.0.2.1", 0));
    appendNameserver(list, *SocketAddress::parse("192.0.2.1", 5353));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].toString(), "192.0.2.1:53");
}

}  // namespace dns_client_test
}  // namespace
}  // namespace qvsip
