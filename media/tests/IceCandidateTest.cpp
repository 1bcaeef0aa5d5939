#include "media/IceCandidate.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Crc32.h"

namespace qvsip {
namespace {
namespace ice_candidate_test {

SocketAddress addr(const char* ip, uint16_t port) { return *SocketAddress::parse(ip, port); }

TEST(IceCandidate, PriorityFormulaOfRfc8445) {
    // RFC 8445 section 5.1.2.1: (2^24)*type + (2^8)*local + (256 - component).
    struct Case {
        IceCandidateType type;
        uint16_t localPreference;
        int component;
        uint32_t expected;
    };
    const Case cases[] = {
        {IceCandidateType::Host, 65535, 1, (126u << 24) + (65535u << 8) + 255},
        {IceCandidateType::Host, 65535, 2, (126u << 24) + (65535u << 8) + 254},
        {IceCandidateType::ServerReflexive, 65535, 1, (100u << 24) + (65535u << 8) + 255},
        {IceCandidateType::PeerReflexive, 65279, 1, (110u << 24) + (65279u << 8) + 255},
        {IceCandidateType::Relay, 65535, 1, (65535u << 8) + 255},
        {IceCandidateType::Host, 0, 256, 126u << 24},
        {static_cast<IceCandidateType>(9), 1, 1, (1u << 8) + 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(candidatePriority(c.type, c.localPreference, c.component), c.expected);
    }
    EXPECT_LT(candidatePriority(IceCandidateType::Relay, 65535, 1), 1u << 24);
    EXPECT_EQ(candidatePriority(IceCandidateType::Host, 100, 1) - 1, candidatePriority(IceCandidateType::Host, 100, 2));
}

TEST(IceCandidate, PairPriorityOfRfc8445) {
    // RFC 8445 section 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0).
    IceCandidate low, high;
    low.priority = 1000;
    high.priority = 5000;
    EXPECT_EQ(icePairPriority(true, high, low), (1000ull << 32) + 2 * 5000 + 1);
    EXPECT_EQ(icePairPriority(false, high, low), (1000ull << 32) + 2 * 5000);
    // Both agents compute the same number.
    EXPECT_EQ(icePairPriority(true, low, high), icePairPriority(false, high, low));
    EXPECT_EQ(icePairPriority(true, high, low), icePairPriority(false, low, high));
    // Equal priorities: the last term is 0.
    IceCandidate g;
    g.priority = 0xFFFFFFFF;
    EXPECT_EQ(icePairPriority(true, g, g), (0xFFFFFFFFull << 32) + 2 * 0xFFFFFFFFull);
}

TEST(IceCandidate, Foundations) {
    auto expected = [](const std::string& text) {
        return std::to_string(crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0) % 100000000u);
    };
    EXPECT_EQ(iceFoundation("host", "192.0.2.1", ""), expected("host|192.0.2.1|"));
    EXPECT_EQ(iceFoundation("srflx", "192.0.2.1", "198.51.100.7:3478"), expected("srflx|192.0.2.1|198.51.100.7:3478"));
    EXPECT_EQ(iceFoundation("prflx", "203.0.113.5", ""), expected("prflx|203.0.113.5|"));
    EXPECT_NE(iceFoundation("host", "192.0.2.1", ""), iceFoundation("host", "192.0.2.2", ""));
    const auto f = iceFoundation("host", "2001:db8::1", "");
    EXPECT_LE(f.size(), 8u);
    EXPECT_TRUE(f.size() == 1 || f[0] != '0');
}

TEST(IceCandidate, TypeNames) {
    EXPECT_STREQ(toString(IceCandidateType::Host), "host");
    EXPECT_STREQ(toString(IceCandidateType::ServerReflexive), "srflx");
    EXPECT_STREQ(toString(IceCandidateType::PeerReflexive), "prflx");
    EXPECT_STREQ(toString(IceCandidateType::Relay), "relay");
    EXPECT_STREQ(toString(static_cast<IceCandidateType>(7)), "host");
}

struct ParseCase {
    const char* text;
    bool ok;
    const char* address;        // toString of the address
    const char* related;        // toString of the related address, or nullptr
    IceCandidateType type = IceCandidateType::Host;
};

const ParseCase kParseCases[] = {
    {"a=candidate:1 1 udp 100 192.0.2.1 40000 typ host", true, "192.0.2.1:40000", nullptr},
    {"candidate:1 1 udp 100 192.0.2.1 40000 typ host", true, "192.0.2.1:40000", nullptr},
    {"1 1 udp 100 192.0.2.1 40000 typ host", true, "192.0.2.1:40000", nullptr},
    {"  A=Candidate:1 1 UDP 100 192.0.2.1 40000 typ host\r\n", true, "192.0.2.1:40000", nullptr},
    {"1  1   UDP 100 192.0.2.1 40000 typ host", true, "192.0.2.1:40000", nullptr},
    {"1 1 UDP 100 192.0.2.1 40000 typ host generation 0", true, "192.0.2.1:40000", nullptr},
    {"1 1 UDP 100 192.0.2.1 40000 typ host generation", true, "192.0.2.1:40000", nullptr},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx raddr 10.0.0.2 rport 5000", true, "192.0.2.1:40000", "10.0.0.2:5000",
     IceCandidateType::ServerReflexive},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx raddr 0.0.0.0 rport 0", true, "192.0.2.1:40000", "0.0.0.0:0",
     IceCandidateType::ServerReflexive},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx raddr 10.0.0.2", true, "192.0.2.1:40000", nullptr,
     IceCandidateType::ServerReflexive},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx raddr host.example rport 5000", true, "192.0.2.1:40000", nullptr,
     IceCandidateType::ServerReflexive},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx rport 5000 raddr 10.0.0.2 rport 6000", true, "192.0.2.1:40000",
     "10.0.0.2:6000", IceCandidateType::ServerReflexive},
    {"1 1 UDP 1 192.0.2.1 40000 typ srflx raddr 10.0.0.2 rport x", true, "192.0.2.1:40000", nullptr,
     IceCandidateType::ServerReflexive},
    {"1 2 UDP 4294967295 2001:db8::1 40000 typ prflx", true, "[2001:db8::1]:40000", nullptr,
     IceCandidateType::PeerReflexive},
    {"1 2 UDP 7 [2001:db8::1] 40000 typ relay", true, "[2001:db8::1]:40000", nullptr, IceCandidateType::Relay},
    {"1 256 UDP 7 192.0.2.1 0 typ host", true, "192.0.2.1:0", nullptr},
    {"1 0 UDP 100 192.0.2.1 40000 typ host", false, nullptr, nullptr},
    {"1 257 UDP 100 192.0.2.1 40000 typ host", false, nullptr, nullptr},
    {"1 1 UDP 4294967296 192.0.2.1 40000 typ host", false, nullptr, nullptr},
    {"1 1 UDP 100 192.0.2.1 65536 typ host", false, nullptr, nullptr},
    {"1 1 UDP 100 192.0.2.1 -1 typ host", false, nullptr, nullptr},
    {"1 1 TCP 100 192.0.2.1 40000 typ host", false, nullptr, nullptr},
    {"1 1 UDP 100 192.0.2.1 40000 typ Host", false, nullptr, nullptr},
    {"1 1 UDP 100 192.0.2.1 40000 TYP host", false, nullptr, nullptr},
    {"1 1 UDP 100 host.example 40000 typ host", false, nullptr, nullptr},
    {"1 1 UDP 100 192.0.2.1 40000 typ", false, nullptr, nullptr},
    {"1\t1 UDP 100 192.0.2.1 40000 typ host", false, nullptr, nullptr},
    {"", false, nullptr, nullptr},
};

TEST(IceCandidate, ParsesTable) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        const auto candidate = parseIceCandidate(c.text);
        ASSERT_EQ(candidate.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(candidate->transport, "UDP");
        EXPECT_EQ(candidate->foundation, "1");
        EXPECT_EQ(candidate->address.toString(), c.address);
        EXPECT_EQ(candidate->type, c.type);
        if (c.related == nullptr) {
            EXPECT_FALSE(candidate->relatedAddress);
        } else {
            ASSERT_TRUE(candidate->relatedAddress);
            EXPECT_EQ(candidate->relatedAddress->toString(), c.related);
        }
    }
}

struct FoundationCase {
    std::string foundation;
    bool ok;
};

const FoundationCase kFoundationCases[] = {
    {"1", true},
    {"99999999", true},
    {"aZ09+/", true},
    {std::string(32, 'f'), true},
    {std::string(33, 'f'), false},
    // Printed, these would read back as the "a=" or "candidate:" prefix.
    {"a=", false},
    {"A=", false},
    {"candidate:1", false},
    {"a-b", false},
    {"a_b", false},
    {"a.b", false},
    {"\xc3\xa9", false},
    {std::string("a\0b", 3), false},
};

TEST(IceCandidate, FoundationIsIceChars) {
    for (const auto& c : kFoundationCases) {
        const std::string text = "candidate:" + c.foundation + " 1 UDP 100 192.0.2.1 40000 typ host";
        SCOPED_TRACE(text);
        const auto candidate = parseIceCandidate(text);
        ASSERT_EQ(candidate.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(candidate->foundation, c.foundation);
        EXPECT_EQ(parseIceCandidate(formatIceCandidate(*candidate)), candidate);
    }
}

TEST(IceCandidate, ThreeFormsGiveOneCandidate) {
    const auto a = parseIceCandidate("a=candidate:1 1 udp 100 192.0.2.1 40000 typ host");
    const auto b = parseIceCandidate("candidate:1 1 udp 100 192.0.2.1 40000 typ host");
    const auto c = parseIceCandidate("1 1 udp 100 192.0.2.1 40000 typ host");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*b, *c);
}

TEST(IceCandidate, Formats) {
    IceCandidate host;
    host.foundation = iceFoundation("host", "192.0.2.1", "");
    host.priority = candidatePriority(IceCandidateType::Host, 65535, 1);
    host.address = addr("192.0.2.1", 40000);
    EXPECT_EQ(formatIceCandidate(host), host.foundation + " 1 UDP 2130706431 192.0.2.1 40000 typ host");

    IceCandidate srflx;
    srflx.foundation = "77";
    srflx.componentId = 2;
    srflx.priority = candidatePriority(IceCandidateType::ServerReflexive, 65535, 2);
    srflx.address = addr("198.51.100.9", 50000);
    srflx.type = IceCandidateType::ServerReflexive;
    srflx.relatedAddress = host.address;
    EXPECT_EQ(formatIceCandidate(srflx), "77 2 UDP 1694498814 198.51.100.9 50000 typ srflx raddr 192.0.2.1 rport 40000");

    IceCandidate v6;
    v6.foundation = "5";
    v6.address = addr("2001:db8::1", 40000);
    EXPECT_EQ(formatIceCandidate(v6), "5 1 UDP 0 2001:db8::1 40000 typ host");
}

TEST(IceCandidate, RoundTrip) {
    IceCandidate c;
    c.foundation = iceFoundation("srflx", "10.0.0.2", "stun.example:3478");
    c.componentId = 2;
    c.priority = candidatePriority(IceCandidateType::ServerReflexive, 65535, 2);
    c.address = addr("2001:db8::9", 61000);
    c.type = IceCandidateType::ServerReflexive;
    c.relatedAddress = addr("2001:db8::2", 4000);
    const auto back = parseIceCandidate(formatIceCandidate(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

}  // namespace ice_candidate_test
}  // namespace
}  // namespace qvsip
