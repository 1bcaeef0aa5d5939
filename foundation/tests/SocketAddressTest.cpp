#include "foundation/SocketAddress.h"

#include <gtest/gtest.h>

#include <string_view>

#include "foundation/Platform.h"
#include "foundation/tests/UnresolvableHost.h"

namespace qvsip {
namespace {
namespace socket_address_test {

struct ParseCase {
    std::string_view text;
    bool ok;
    bool ipv6;
    std::string_view ip;
};

constexpr ParseCase kParseCases[] = {
    {"192.0.2.1", true, false, "192.0.2.1"},
    {"0.0.0.0", true, false, "0.0.0.0"},
    {"255.255.255.255", true, false, "255.255.255.255"},
    {"::1", true, true, "::1"},
    {"[::1]", true, true, "::1"},
    {"2001:DB8:0:0:0:0:0:9", true, true, "2001:db8::9"},
    {"[2001:db8::1]", true, true, "2001:db8::1"},
    {"::ffff:192.0.2.1", true, true, "::ffff:192.0.2.1"},
    {"[::1", false, false, ""},
    {"::1]", false, false, ""},
    {"[]", false, false, ""},
    {"[1.2.3.4]", true, false, "1.2.3.4"},
    {"example.com", false, false, ""},
    {"localhost", false, false, ""},
    {" 192.0.2.1", false, false, ""},
    {"192.0.2.1 ", false, false, ""},
    {"192.0.2", false, false, ""},
    {"10.1", false, false, ""},
    {"256.1.1.1", false, false, ""},
    {"fe80::1%eth0", false, false, ""},
    {"", false, false, ""},
    {"1:2:3:4:5:6:7:8:9", false, false, ""},
};

TEST(SocketAddress, ParsesTable) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.text);
        auto address = SocketAddress::parse(std::string(c.text), 5060);
        ASSERT_EQ(address.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address->isIpv6(), c.ipv6);
        EXPECT_EQ(address->ipString(), c.ip);
        EXPECT_EQ(address->port(), 5060);
        EXPECT_EQ(address->length, c.ipv6 ? 28 : 16);
    }
}

TEST(SocketAddress, DefaultIsEmpty) {
    SocketAddress address;
    EXPECT_TRUE(address.empty());
    EXPECT_EQ(address.length, 0);
    EXPECT_EQ(address.port(), 0);
    EXPECT_EQ(address.ipString(), "");
    EXPECT_EQ(address.hostString(), "");
    EXPECT_EQ(address.toString(), ":0");
    EXPECT_FALSE(address.isIpv6());
    EXPECT_TRUE(address.addressBytes().empty());
    for (unsigned char byte : address.storage) EXPECT_EQ(byte, 0);
}

TEST(SocketAddress, Texts) {
    auto v6 = SocketAddress::parse("2001:db8::1", 5060);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->hostString(), "[2001:db8::1]");
    EXPECT_EQ(v6->toString(), "[2001:db8::1]:5060");
    auto v4 = SocketAddress::parse("192.0.2.1", 80);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->hostString(), "192.0.2.1");
    EXPECT_EQ(v4->toString(), "192.0.2.1:80");
}

TEST(SocketAddress, SetPortKeepsAddress) {
    for (const char* text : {"192.0.2.7", "2001:db8::7"}) {
        auto address = SocketAddress::parse(text, 1);
        ASSERT_TRUE(address);
        address->setPort(65535);
        EXPECT_EQ(address->port(), 65535);
        EXPECT_EQ(address->ipString(), text);
        address->setPort(0);
        EXPECT_EQ(address->port(), 0);
    }
    SocketAddress empty;
    empty.setPort(5);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.port(), 0);
}

TEST(SocketAddress, AddressBytes) {
    auto v4 = SocketAddress::parse("192.0.2.1", 1);
    EXPECT_EQ(v4->addressBytes(), (std::vector<uint8_t>{192, 0, 2, 1}));
    auto v6 = SocketAddress::parse("2001:db8::1", 1);
    std::vector<uint8_t> expected(16, 0);
    expected[0] = 0x20; expected[1] = 0x01; expected[2] = 0x0d; expected[3] = 0xb8; expected[15] = 1;
    EXPECT_EQ(v6->addressBytes(), expected);
}

TEST(SocketAddress, Any) {
    EXPECT_EQ(SocketAddress::any(false, 5060).toString(), "0.0.0.0:5060");
    EXPECT_EQ(SocketAddress::any(true, 5060).toString(), "[::]:5060");
}

TEST(SocketAddress, Equality) {
    auto a = *SocketAddress::parse("192.0.2.1", 5060);
    auto b = *SocketAddress::parse("192.0.2.1", 5060);
    auto otherPort = *SocketAddress::parse("192.0.2.1", 5061);
    auto mapped = *SocketAddress::parse("::ffff:192.0.2.1", 5060);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == otherPort);
    EXPECT_FALSE(a == mapped);
    EXPECT_TRUE(SocketAddress{} == SocketAddress{});
    EXPECT_FALSE(a == SocketAddress{});
    EXPECT_FALSE(SocketAddress{} == a);

    // Scope id and flow information take no part. They sit after the port
    // and the 4-byte flow label: bytes 4-7 flow, 24-27 scope, both builds.
    auto x = *SocketAddress::parse("fe80::1", 5060);
    auto y = x;
    y.storage[24] = 3;
    y.storage[4] = 9;
    EXPECT_TRUE(x == y);
}

TEST(SocketAddress, ResolveNumericNeedsNoLookup) {
    auto address = SocketAddress::resolve("[2001:db8::5]", 5070);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->toString(), "[2001:db8::5]:5070");
}

TEST(SocketAddress, ResolveLocalhostAndFailure) {
    auto address = SocketAddress::resolve("localhost", 5060, AddressFamily::Ipv4);
    ASSERT_TRUE(address);
    EXPECT_FALSE(address->isIpv6());
    EXPECT_EQ(address->port(), 5060);
    EXPECT_FALSE(SocketAddress::resolve(test::kUnresolvableHost, 5060));
}

TEST(SocketAddress, ResolveAllGivesEachAddressOnceWithThePort) {
    EXPECT_EQ(SocketAddress::resolveAll("[2001:db8::5]", 5070).size(), 1u);
    const auto all = SocketAddress::resolveAll("localhost", 5060);
    ASSERT_FALSE(all.empty());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].port(), 5060);
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i] == all[j]);
    }
    EXPECT_EQ(all.front(), *SocketAddress::resolve("localhost", 5060));
    for (const SocketAddress& v4 : SocketAddress::resolveAll("localhost", 5060, AddressFamily::Ipv4))
        EXPECT_FALSE(v4.isIpv6());
    EXPECT_TRUE(SocketAddress::resolveAll(test::kUnresolvableHost, 5060).empty());
}

TEST(HexString, Table) {
    EXPECT_EQ(hexString(0), "0x0");
    EXPECT_EQ(hexString(255), "0xff");
    EXPECT_EQ(hexString(0x80070005u), "0x80070005");
    EXPECT_EQ(hexString(0xffffffffu), "0xffffffff");
    EXPECT_EQ(hexString(0x10), "0x10");
}

}  // namespace socket_address_test
}  // namespace
}  // namespace qvsip
