#include "foundation/NetworkInterface.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qvsip {
namespace {
namespace network_interface_test {

struct UsableCase {
    std::string_view ip;
    bool loopback;
    bool ipv6;
    bool usable;
};

constexpr UsableCase kUsableCases[] = {
    {"192.0.2.1", false, false, true},
    {"127.0.0.1", false, false, false},
    {"127.0.0.1", true, false, true},
    {"127.1.2.3", true, true, true},
    {"169.254.1.1", true, true, false},
    {"0.0.0.0", true, true, false},
    {"10.0.0.1", false, false, true},
    {"::1", true, true, true},
    {"::1", false, true, false},
    {"::1", true, false, false},
    {"fe80::1", true, true, false},
    {"2001:db8::1", false, true, true},
    {"2001:db8::1", false, false, false},
    {"fec0::1", false, true, true},
    {"fd00::1", false, true, true},
    {"::ffff:127.0.0.1", false, true, true},
    {"::", false, true, true},
};

TEST(NetworkInterface, UsableTable) {
    for (const auto& c : kUsableCases) {
        SCOPED_TRACE(c.ip);
        auto address = SocketAddress::parse(std::string(c.ip), 0);
        ASSERT_TRUE(address);
        EXPECT_EQ(isUsableLocalAddress(*address, c.loopback, c.ipv6), c.usable)
            << "loopback=" << c.loopback << " ipv6=" << c.ipv6;
    }
}

TEST(NetworkInterface, LocalAddressTowardLoopback) {
    auto local = localAddressToward(*SocketAddress::parse("127.0.0.1", 9));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->ipString(), "127.0.0.1");
    EXPECT_EQ(local->port(), 0);
    EXPECT_FALSE(localAddressToward(SocketAddress{}));
}

TEST(NetworkInterface, InterfaceListFiltersAndHasNoDuplicates) {
    auto plain = localInterfaceAddresses(false, false);
    for (size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(plain[i].toString());
        EXPECT_FALSE(plain[i].isIpv6());
        EXPECT_FALSE(plain[i].ipString().starts_with("127."));
        EXPECT_FALSE(plain[i].ipString().starts_with("169.254."));
        EXPECT_EQ(plain[i].port(), 0);
        for (size_t j = i + 1; j < plain.size(); ++j) EXPECT_FALSE(plain[i] == plain[j]);
    }
    auto all = localInterfaceAddresses(true, true);
    for (const auto& address : all) {
        EXPECT_TRUE(isUsableLocalAddress(address, true, true));
        EXPECT_FALSE(address.ipString().starts_with("fe80"));
    }
    EXPECT_GE(all.size(), plain.size());
}

}  // namespace network_interface_test
}  // namespace
}  // namespace qvsip
