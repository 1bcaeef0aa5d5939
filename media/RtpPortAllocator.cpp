#include "media/RtpPortAllocator.h"

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"

namespace qvsip {

RtpPortAllocator::Pool::Pool(uint16_t minPort, uint16_t maxPort)
    : min_(static_cast<uint16_t>(minPort & ~1u)), max_(maxPort), next_(min_) {}

void RtpPortAllocator::Pool::release(uint16_t port) {
    std::lock_guard lock(mutex_);
    used_.erase(port);
}

RtpPortAllocator::RtpPortAllocator(uint16_t minPort, uint16_t maxPort)
    : pool_(std::make_shared<Pool>(minPort, maxPort)) {}

bool RtpPortAllocator::allocate(const std::string& bindAddress, UdpSocket& rtp, UdpSocket& rtcp, uint16_t& port) {
    Pool& pool = *pool_;
    std::lock_guard lock(pool.mutex_);
    rtp.close();
    rtcp.close();
    if (pool.max_ <= pool.min_) return false;

    int budget = (pool.max_ - pool.min_) / 2 + 1;
    for (;;) {
        const uint16_t candidate = pool.next_;
        pool.next_ = static_cast<uint16_t>(candidate + 2);
        // The cursor never hands out a port whose RTCP partner lies above
        // max, and wraps to min instead of past 65535.
        if (static_cast<uint32_t>(pool.next_) + 1 > pool.max_ || pool.next_ < pool.min_) pool.next_ = pool.min_;

        if (pool.used_.count(candidate) == 0) {
            const auto rtpAddress = SocketAddress::parse(bindAddress, candidate);
            const auto rtcpAddress = SocketAddress::parse(bindAddress, static_cast<uint16_t>(candidate + 1));
            if (!rtpAddress || !rtcpAddress) {
                pool.next_ = candidate;  // a bad bind address consumes nothing
                return false;
            }
            if (rtp.open(rtpAddress->isIpv6()) && rtp.bind(*rtpAddress)) {
                if (rtcp.open(rtcpAddress->isIpv6()) && rtcp.bind(*rtcpAddress)) {
                    pool.used_.insert(candidate);
                    port = candidate;
                    return true;
                }
                rtcp.close();
            }
            rtp.close();
        }
        if (--budget <= 0) return false;
    }
}

}  // namespace qvsip
