#include "foundation/TcpSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SocketPoll.h"

namespace qvsip {
namespace {
namespace tcp_socket_test {

// A listener on an ephemeral loopback port with one connected pair.
struct Pair {
    TcpSocket listener;
    TcpSocket client;
    std::unique_ptr<TcpSocket> server;

    bool make(bool ipv6 = false) {
        const SocketAddress bindAddress = *SocketAddress::parse(ipv6 ? "::1" : "127.0.0.1", 0);
        if (!listener.open(ipv6) || !listener.bind(bindAddress) || !listener.listen(16)) return false;
        if (!client.open(ipv6) || !client.connect(listener.localAddress(), 5000)) return false;
        std::vector<PollEntry> entries(1);
        entries[0].socket = listener.handle();
        entries[0].wantRead = true;
        if (pollSockets(entries, 5000) < 1) return false;
        SocketAddress peer;
        server = listener.accept(peer);
        return server && peer == client.localAddress();
    }
};

bool waitReadable(TcpSocket& socket) {
    std::vector<PollEntry> entries(1);
    entries[0].socket = socket.handle();
    entries[0].wantRead = true;
    return pollSockets(entries, 5000) >= 1 && (entries[0].readable || entries[0].error);
}

TEST(TcpSocket, ClosedSocketDoesNothing) {
    TcpSocket socket;
    char buffer[4];
    SocketAddress peer;
    EXPECT_FALSE(socket.bind(*SocketAddress::parse("127.0.0.1", 0)));
    EXPECT_FALSE(socket.listen(1));
    EXPECT_EQ(socket.accept(peer), nullptr);
    EXPECT_EQ(socket.startConnect(*SocketAddress::parse("127.0.0.1", 9)), 2);
    EXPECT_FALSE(socket.connect(*SocketAddress::parse("127.0.0.1", 9), 100));
    EXPECT_FALSE(socket.connectSucceeded());
    EXPECT_TRUE(socket.localAddress().empty());
    EXPECT_TRUE(socket.peerAddress().empty());
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.send("x", 1), -1);
    EXPECT_FALSE(socket.recvAll(buffer, sizeof buffer, 100));
    EXPECT_FALSE(socket.sendAll("x", 1, 100));
    EXPECT_FALSE(socket.setNonBlocking(true));
    socket.setNoDelay(true);
    socket.close();
}

TEST(TcpSocket, ConnectAcceptExchange) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    EXPECT_TRUE(pair.client.peerAddress() == pair.listener.localAddress());
    EXPECT_TRUE(pair.server->localAddress() == pair.listener.localAddress());

    const std::string request = "OPTIONS sip:a@b SIP/2.0\r\n\r\n";
    ASSERT_TRUE(pair.client.sendAll(request.data(), request.size(), 2000));
    std::string received(request.size(), '\0');
    ASSERT_TRUE(pair.server->recvAll(received.data(), received.size(), 2000));
    EXPECT_EQ(received, request);

    // The accepted socket is non-blocking: nothing waiting gives -2.
    char buffer[16];
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), -2);
}

TEST(TcpSocket, PeerCloseShowsAsHangUpOrEndOfStream) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    pair.client.close();
    // Windows reports a hang-up, Linux a readable socket; recv gives 0 on both.
    ASSERT_TRUE(waitReadable(*pair.server));
    char buffer[16];
    EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 0);
}

TEST(TcpSocket, RecvAllFailsOnShortTimeoutOrEarlyClose) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    char buffer[8];
    EXPECT_TRUE(pair.server->recvAll(buffer, 0, 0));
    ASSERT_TRUE(pair.client.sendAll("abcd", 4, 1000));
    EXPECT_FALSE(pair.server->recvAll(buffer, 4, 0));
    ASSERT_TRUE(pair.server->recvAll(buffer, 4, 2000));
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    ASSERT_TRUE(pair.client.sendAll("ab", 2, 1000));
    pair.client.close();
    EXPECT_FALSE(pair.server->recvAll(buffer, 8, 2000));
}

TEST(TcpSocket, RecvAllTimesOut) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    char buffer[8];
    EXPECT_FALSE(pair.server->recvAll(buffer, sizeof buffer, 30));
}

TEST(TcpSocket, SendAllLargeWhileReaderDrains) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    std::vector<unsigned char> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
    std::vector<unsigned char> received(data.size());
    bool readOk = false;
    std::thread reader([&] { readOk = pair.client.recvAll(received.data(), received.size(), 20000); });
    // The server side is non-blocking: sendAll must wait out would-block.
    EXPECT_TRUE(pair.server->sendAll(data.data(), data.size(), 20000));
    reader.join();
    EXPECT_TRUE(readOk);
    EXPECT_EQ(received, data);
}

TEST(TcpSocket, SendAllTimesOutWhenNobodyReads) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    std::vector<unsigned char> data(64 * 1024 * 1024);
    EXPECT_FALSE(pair.server->sendAll(data.data(), data.size(), 200));
}

TEST(TcpSocket, SendToClosedPeerFailsWithoutSignal) {
    Pair pair;
    ASSERT_TRUE(pair.make());
    pair.client.close();
    std::vector<unsigned char> data(64 * 1024);
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) failed = pair.server->send(data.data(), data.size()) < 0;
    EXPECT_TRUE(failed);
}

TEST(TcpSocket, ConnectRefused) {
    SocketAddress closedPort;
    {
        TcpSocket probe;
        ASSERT_TRUE(probe.open(false));
        ASSERT_TRUE(probe.bind(*SocketAddress::parse("127.0.0.1", 0)));
        closedPort = probe.localAddress();
    }
    TcpSocket socket;
    ASSERT_TRUE(socket.open(false));
    EXPECT_FALSE(socket.connect(closedPort, 2000));
}

// A loopback listener that never accepts, its queue filled by one waiting
// connection: the system drops further attempts unanswered, as a far host
// that has gone would.
TEST(TcpSocket, ConnectToSilentAddressGivesUp) {
    TcpSocket listener;
    ASSERT_TRUE(listener.open(false));
    ASSERT_TRUE(listener.bind(*SocketAddress::parse("127.0.0.1", 0)));
    ASSERT_TRUE(listener.listen(0));
    TcpSocket queued;
    ASSERT_TRUE(queued.open(false));
    ASSERT_TRUE(queued.connect(listener.localAddress(), 2000));
    TcpSocket socket;
    ASSERT_TRUE(socket.open(false));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect(listener.localAddress(), 200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(TcpSocket, StartConnectOnNonBlockingSocket) {
    TcpSocket listener;
    ASSERT_TRUE(listener.open(false));
    ASSERT_TRUE(listener.bind(*SocketAddress::parse("127.0.0.1", 0)));
    ASSERT_TRUE(listener.listen(4));
    TcpSocket client;
    ASSERT_TRUE(client.open(false));
    ASSERT_TRUE(client.setNonBlocking(true));
    client.setNoDelay(true);
    const int state = client.startConnect(listener.localAddress());
    ASSERT_TRUE(state == 0 || state == 1) << state;
    std::vector<PollEntry> entries(1);
    entries[0].socket = client.handle();
    entries[0].wantWrite = true;
    ASSERT_GE(pollSockets(entries, 5000), 1);
    EXPECT_TRUE(entries[0].writable);
    EXPECT_TRUE(client.connectSucceeded());
}

TEST(TcpSocket, Ipv6Loopback) {
    Pair pair;
    if (!pair.make(true)) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(pair.client.localAddress().isIpv6());
    ASSERT_TRUE(pair.client.sendAll("v6", 2, 1000));
    char buffer[2];
    EXPECT_TRUE(pair.server->recvAll(buffer, 2, 2000));
}

// No IPv4 peer reaches an IPv6 socket, either way: a connection's local
// address is never an IPv4-mapped one, so an IPv4 address that left the host
// is found among the connections as written.
TEST(TcpSocket, Ipv6IsIpv6Only) {
    TcpSocket listener;
    if (!listener.open(true) || !listener.bind(*SocketAddress::parse("::", 0)) || !listener.listen(4)) {
        GTEST_SKIP() << "no IPv6";
    }
    TcpSocket four;
    ASSERT_TRUE(four.open(false));
    // Refused, or taken by some other listener of the IPv4 port: never ours.
    const bool connected = four.connect(*SocketAddress::parse("127.0.0.1", listener.localAddress().port()), 2000);
    std::vector<PollEntry> entries(1);
    entries[0].socket = listener.handle();
    entries[0].wantRead = true;
    EXPECT_EQ(pollSockets(entries, connected ? 1000 : 0), 0) << "an IPv4 connection reached the IPv6 listener";

    TcpSocket ipv4Listener;
    ASSERT_TRUE(ipv4Listener.open(false));
    ASSERT_TRUE(ipv4Listener.bind(*SocketAddress::parse("127.0.0.1", 0)) && ipv4Listener.listen(4));
    TcpSocket six;
    ASSERT_TRUE(six.open(true));
    const SocketAddress mapped = *SocketAddress::parse("::ffff:127.0.0.1", ipv4Listener.localAddress().port());
    EXPECT_FALSE(six.connect(mapped, 2000));
}

}  // namespace tcp_socket_test
}  // namespace
}  // namespace qvsip
