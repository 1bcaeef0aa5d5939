#include "media/RtpPortAllocator.h"

#include <gtest/gtest.h>

#include "FreeRtpPorts.h"
#include "foundation/UdpSocket.h"

using namespace qvsip;

namespace rtp_port_allocator_test {

using qvsip::test::freeEvenBase;

TEST(RtpPortAllocator, HandsOutPairsInOrderAndWraps) {
    const uint16_t base = freeEvenBase(4);
    ASSERT_NE(base, 0);
    RtpPortAllocator allocator(static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 3));
    UdpSocket rtp1, rtcp1, rtp2, rtcp2, rtp3, rtcp3;
    uint16_t port = 0;
    ASSERT_TRUE(allocator.allocate("127.0.0.1", rtp1, rtcp1, port));
    EXPECT_EQ(port, base);  // min rounded down to even
    EXPECT_EQ(rtcp1.localAddress().port(), base + 1);
    ASSERT_TRUE(allocator.allocate("127.0.0.1", rtp2, rtcp2, port));
    EXPECT_EQ(port, base + 2);
    EXPECT_FALSE(allocator.allocate("127.0.0.1", rtp3, rtcp3, port));
    EXPECT_FALSE(rtp3.isOpen());
    EXPECT_FALSE(rtcp3.isOpen());

    rtp1.close();
    rtcp1.close();
    allocator.pool()->release(base);
    allocator.pool()->release(base);  // twice does nothing
    ASSERT_TRUE(allocator.allocate("127.0.0.1", rtp3, rtcp3, port));
    EXPECT_EQ(port, base);
}

TEST(RtpPortAllocator, TinyRanges) {
    const uint16_t base = freeEvenBase(2);
    ASSERT_NE(base, 0);
    UdpSocket rtp, rtcp, rtp2, rtcp2;
    uint16_t port = 0;
    RtpPortAllocator empty(base, base);
    EXPECT_FALSE(empty.allocate("127.0.0.1", rtp, rtcp, port));
    RtpPortAllocator one(base, static_cast<uint16_t>(base + 1));
    EXPECT_TRUE(one.allocate("127.0.0.1", rtp, rtcp, port));
    EXPECT_FALSE(one.allocate("127.0.0.1", rtp2, rtcp2, port));
}

TEST(RtpPortAllocator, SkipsAPairWhoseRtcpPortIsTaken) {
    const uint16_t base = freeEvenBase(4);
    ASSERT_NE(base, 0);
    UdpSocket blocker;
    ASSERT_TRUE(blocker.open(false));
    ASSERT_TRUE(blocker.bind(*SocketAddress::parse("127.0.0.1", static_cast<uint16_t>(base + 1))));
    RtpPortAllocator allocator(base, static_cast<uint16_t>(base + 3));
    UdpSocket rtp, rtcp;
    uint16_t port = 0;
    ASSERT_TRUE(allocator.allocate("127.0.0.1", rtp, rtcp, port));
    EXPECT_EQ(port, base + 2);
}

TEST(RtpPortAllocator, RefusesANonNumericAddressWithoutConsumingTheRange) {
    const uint16_t base = freeEvenBase(2);
    ASSERT_NE(base, 0);
    RtpPortAllocator allocator(base, static_cast<uint16_t>(base + 1));
    UdpSocket rtp, rtcp;
    uint16_t port = 0;
    EXPECT_FALSE(allocator.allocate("localhost", rtp, rtcp, port));
    EXPECT_TRUE(allocator.allocate("127.0.0.1", rtp, rtcp, port));
    EXPECT_EQ(port, base);
}

TEST(RtpPortAllocator, TheCursorNeverGoesBack) {
    const uint16_t base = freeEvenBase(8);
    ASSERT_NE(base, 0);
    RtpPortAllocator allocator(base, static_cast<uint16_t>(base + 7));
    UdpSocket a1, a2, b1, b2, c1, c2;
    uint16_t port = 0;
    ASSERT_TRUE(allocator.allocate("127.0.0.1", a1, a2, port));
    ASSERT_TRUE(allocator.allocate("127.0.0.1", b1, b2, port));
    a1.close();
    a2.close();
    allocator.pool()->release(base);
    ASSERT_TRUE(allocator.allocate("127.0.0.1", c1, c2, port));
    EXPECT_EQ(port, base + 4);
}

TEST(RtpPortAllocator, TheTopOfThePortSpaceWraps) {
    // 65532..65535: candidates 65532 and 65534; the cursor wraps to min, not past 65535.
    RtpPortAllocator allocator(65532, 65535);
    UdpSocket s[8];
    uint16_t port = 0;
    int handed = 0;
    for (int i = 0; i < 4; i += 2) {
        if (allocator.allocate("127.0.0.1", s[i], s[i + 1], port)) {
            EXPECT_TRUE(port == 65532 || port == 65534);
            ++handed;
        }
    }
    EXPECT_FALSE(allocator.allocate("127.0.0.1", s[4], s[5], port) && handed == 2);
}

}  // namespace rtp_port_allocator_test
