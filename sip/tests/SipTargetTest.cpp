#include "sip/SipTarget.h"

#include <gtest/gtest.h>

namespace qvsip {
namespace {
namespace sip_target_test {

SipTarget target(TransportKind kind, const std::string& ip, uint16_t port, uint64_t id)
{
    SipTarget t;
    t.transport = kind;
    t.address = *SocketAddress::parse(ip, port);
    t.connectionId = id;
    return t;
}

TEST(SipTarget, DefaultsToUdpWithNothingSet)
{
    SipTarget t;
    EXPECT_EQ(t.transport, TransportKind::UDP);
    EXPECT_TRUE(t.address.empty());
    EXPECT_EQ(t.connectionId, 0u);
    EXPECT_TRUE(t.host.empty());
}

struct TextCase {
    TransportKind kind;
    const char* ip;
    uint16_t port;
    uint64_t id;
    const char* text;
};
const TextCase kTextCases[] = {
    {TransportKind::UDP, "192.0.2.1", 5060, 0, "UDP:192.0.2.1:5060"},
    {TransportKind::TCP, "2001:db8::1", 5060, 3, "TCP:[2001:db8::1]:5060#3"},
    {TransportKind::TCP, "192.0.2.1", 5062, 12, "TCP:192.0.2.1:5062#12"},
    {TransportKind::TLS, "198.51.100.7", 5061, 0, "TLS:198.51.100.7:5061"},
};

TEST(SipTarget, PrintsTable)
{
    for (const auto& c : kTextCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(target(c.kind, c.ip, c.port, c.id).toString(), c.text);
    }
}

TEST(SipTarget, EmptyAddressPrintsLikeTheAddress)
{
    SipTarget t;
    EXPECT_EQ(t.toString(), "UDP::0");
}

TEST(SipTarget, SameConnectionNeedsKindAndId)
{
    auto tcp3 = target(TransportKind::TCP, "192.0.2.1", 5060, 3);
    auto tls3 = target(TransportKind::TLS, "192.0.2.1", 5060, 3);
    auto tcp3Elsewhere = target(TransportKind::TCP, "192.0.2.9", 5070, 3);
    auto tcp4 = target(TransportKind::TCP, "192.0.2.1", 5060, 4);
    auto tcp0 = target(TransportKind::TCP, "192.0.2.1", 5060, 0);
    EXPECT_TRUE(tcp3.sameConnection(tcp3Elsewhere));
    EXPECT_FALSE(tcp3.sameConnection(tls3));
    EXPECT_FALSE(tcp3.sameConnection(tcp4));
    EXPECT_FALSE(tcp0.sameConnection(tcp0));
}

TEST(SipTarget, ComparesEveryField)
{
    auto a = target(TransportKind::TCP, "192.0.2.1", 5060, 3);
    auto b = a;
    EXPECT_EQ(a, b);
    b.host = "proxy.example.org";
    EXPECT_NE(a, b);
}

}  // namespace sip_target_test
} // namespace
} // namespace qvsip
