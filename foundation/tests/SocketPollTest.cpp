#include "foundation/SocketPoll.h"

#include <gtest/gtest.h>

#include "foundation/UdpSocket.h"

namespace qvsip {
namespace {
namespace socket_poll_test {

bool openBound(UdpSocket& socket) { return socket.open(false) && socket.bind(*SocketAddress::parse("127.0.0.1", 0)); }

TEST(SocketPoll, EmptyListReturnsAtOnce) {
    std::vector<PollEntry> entries;
    EXPECT_EQ(pollSockets(entries, 10000), 0);
}

TEST(SocketPoll, TimeoutClearsFlags) {
    UdpSocket socket;
    ASSERT_TRUE(openBound(socket));
    std::vector<PollEntry> entries(1);
    entries[0].socket = socket.handle();
    entries[0].wantRead = true;
    entries[0].readable = entries[0].writable = entries[0].error = true;
    EXPECT_EQ(pollSockets(entries, 10), 0);
    EXPECT_FALSE(entries[0].readable);
    EXPECT_FALSE(entries[0].writable);
    EXPECT_FALSE(entries[0].error);
}

TEST(SocketPoll, ReadableAndWritable) {
    UdpSocket a, b;
    ASSERT_TRUE(openBound(a));
    ASSERT_TRUE(openBound(b));
    ASSERT_TRUE(a.sendTo("x", 1, b.localAddress()));
    std::vector<PollEntry> entries(2);
    entries[0].socket = b.handle();
    entries[0].wantRead = true;
    entries[1].socket = a.handle();
    entries[1].wantWrite = true;
    EXPECT_EQ(pollSockets(entries, 2000), 2);
    EXPECT_TRUE(entries[0].readable);
    EXPECT_FALSE(entries[0].writable);
    EXPECT_TRUE(entries[1].writable);
    EXPECT_FALSE(entries[1].readable);
}

TEST(SocketPoll, PollReadableSkipsNullAndClosed) {
    UdpSocket closed;
    std::vector<UdpSocket*> sockets{nullptr, &closed};
    std::vector<bool> ready{true};
    EXPECT_EQ(pollReadable(sockets, 10000, ready), 0);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);
}

TEST(SocketPoll, PollReadableMarksByIndex) {
    UdpSocket a, b, c;
    ASSERT_TRUE(openBound(a));
    ASSERT_TRUE(openBound(b));
    ASSERT_TRUE(openBound(c));
    ASSERT_TRUE(a.sendTo("x", 1, c.localAddress()));
    std::vector<UdpSocket*> sockets{&a, nullptr, &b, &c};
    std::vector<bool> ready;
    EXPECT_EQ(pollReadable(sockets, 2000, ready), 1);
    EXPECT_EQ(ready, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(pollReadable({&a, &b}, 0, ready), 0);
    EXPECT_EQ(ready, (std::vector<bool>{false, false}));
}

}  // namespace socket_poll_test
}  // namespace
}  // namespace qvsip
