#include "foundation/UdpSocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace udp_socket_test {

SocketAddress loopback(bool ipv6 = false) { return *SocketAddress::parse(ipv6 ? "::1" : "127.0.0.1", 0); }

// A socket bound to an ephemeral loopback port.
bool openBound(UdpSocket& socket, bool ipv6 = false) {
    return socket.open(ipv6) && socket.bind(loopback(ipv6));
}

TEST(UdpSocket, ClosedSocketDoesNothing) {
    UdpSocket socket;
    EXPECT_FALSE(socket.isOpen());
    EXPECT_FALSE(socket.bind(loopback()));
    EXPECT_TRUE(socket.localAddress().empty());
    char buffer[16];
    SocketAddress from;
    EXPECT_EQ(socket.recvFrom(buffer, sizeof buffer, from, 0), -1);
    EXPECT_FALSE(socket.sendTo("x", 1, *SocketAddress::parse("127.0.0.1", 9)));
    socket.setReceiveBufferSize(1000);
    socket.setTrafficClass(0xb8);
    socket.close();
    EXPECT_FALSE(socket.isOpen());
}

TEST(UdpSocket, OpenBindLocalAddress) {
    UdpSocket socket;
    ASSERT_TRUE(openBound(socket));
    EXPECT_TRUE(socket.isOpen());
    const SocketAddress local = socket.localAddress();
    EXPECT_EQ(local.ipString(), "127.0.0.1");
    EXPECT_NE(local.port(), 0);
    socket.setReceiveBufferSize(262144);
    socket.setSendBufferSize(262144);
    socket.setTrafficClass(0xb8);
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    EXPECT_TRUE(socket.localAddress().empty());
}

TEST(UdpSocket, RoundTripAndEmptyDatagram) {
    UdpSocket a, b;
    ASSERT_TRUE(openBound(a));
    ASSERT_TRUE(openBound(b));
    const std::string payload = "INVITE sip:bob@example.com SIP/2.0";
    ASSERT_TRUE(a.sendTo(payload.data(), payload.size(), b.localAddress()));
    char buffer[2048];
    SocketAddress from;
    const int n = b.recvFrom(buffer, sizeof buffer, from, 2000);
    ASSERT_EQ(n, static_cast<int>(payload.size()));
    EXPECT_EQ(std::string(buffer, n), payload);
    EXPECT_TRUE(from == a.localAddress());

    ASSERT_TRUE(a.sendTo(buffer, 0, b.localAddress()));
    SocketAddress emptyFrom;
    EXPECT_EQ(b.recvFrom(buffer, sizeof buffer, emptyFrom, 2000), 0);
}

TEST(UdpSocket, TimeoutZeroOnlyTests) {
    UdpSocket socket;
    ASSERT_TRUE(openBound(socket));
    char buffer[16];
    SocketAddress from;
    EXPECT_EQ(socket.recvFrom(buffer, sizeof buffer, from, 0), 0);
    EXPECT_EQ(socket.recvFrom(buffer, sizeof buffer, from, 20), 0);
}

TEST(UdpSocket, OversizedDatagramIsDroppedNotCut) {
    UdpSocket a, b;
    ASSERT_TRUE(openBound(a));
    ASSERT_TRUE(openBound(b));
    std::vector<char> big(3000, 'x');
    ASSERT_TRUE(a.sendTo(big.data(), big.size(), b.localAddress()));
    ASSERT_TRUE(a.sendTo("after", 5, b.localAddress()));
    char buffer[100];
    SocketAddress from;
    EXPECT_EQ(b.recvFrom(buffer, sizeof buffer, from, 2000), 0);
    const int n = b.recvFrom(buffer, sizeof buffer, from, 2000);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buffer, n), "after");
}

TEST(UdpSocket, PortUnreachableDoesNotBreakReceive) {
    UdpSocket a;
    ASSERT_TRUE(openBound(a));
    SocketAddress closedPort;
    {
        UdpSocket gone;
        ASSERT_TRUE(openBound(gone));
        closedPort = gone.localAddress();
    }
    a.sendTo("ping", 4, closedPort);
    char buffer[16];
    SocketAddress from;
    EXPECT_EQ(a.recvFrom(buffer, sizeof buffer, from, 100), 0);
    // The socket still works afterwards.
    UdpSocket b;
    ASSERT_TRUE(openBound(b));
    ASSERT_TRUE(b.sendTo("pong", 4, a.localAddress()));
    EXPECT_EQ(a.recvFrom(buffer, sizeof buffer, from, 2000), 4);
}

TEST(UdpSocket, OtherFamilyDestinationFails) {
    UdpSocket socket;
    ASSERT_TRUE(openBound(socket));
    EXPECT_FALSE(socket.sendTo("x", 1, *SocketAddress::parse("::1", 9)));
    EXPECT_FALSE(socket.sendTo("x", 1, SocketAddress{}));
}

TEST(UdpSocket, Ipv6IsIpv6Only) {
    UdpSocket socket;
    if (!openBound(socket, true)) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(socket.isIpv6());
    EXPECT_EQ(socket.localAddress().ipString(), "::1");
    UdpSocket peer;
    ASSERT_TRUE(openBound(peer, true));
    ASSERT_TRUE(peer.sendTo("six", 3, socket.localAddress()));
    char buffer[16];
    SocketAddress from;
    EXPECT_EQ(socket.recvFrom(buffer, sizeof buffer, from, 2000), 3);
    EXPECT_TRUE(from.isIpv6());
    // An IPv4-mapped destination is refused on both builds.
    EXPECT_FALSE(peer.sendTo("x", 1, *SocketAddress::parse("::ffff:127.0.0.1", 9)));
}

TEST(UdpSocket, ReopenClosesThePreviousSocket) {
    UdpSocket socket;
    ASSERT_TRUE(openBound(socket));
    const SocketAddress first = socket.localAddress();
    ASSERT_TRUE(socket.open(false));
    EXPECT_TRUE(socket.localAddress().port() == 0 || !(socket.localAddress() == first));
    // The first port is free again.
    UdpSocket other;
    ASSERT_TRUE(other.open(false));
    EXPECT_TRUE(other.bind(first));
}

}  // namespace udp_socket_test
}  // namespace
}  // namespace qvsip
