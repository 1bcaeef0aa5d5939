#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qvsip {

class UdpSocket;

// Hands out RTP/RTCP port pairs (even port, port + 1) from a configured range,
// each already bound when handed out.
// Thread: any; one mutex per pool, held while sockets are opened and bound.
// Owner: the user agent; the pool is shared with every session holding a port,
// so a port can be given back after the allocator is gone.
class RtpPortAllocator {
public:
    class Pool {
    public:
        Pool(uint16_t minPort, uint16_t maxPort);
        // Releasing a port that is not in use does nothing.
        void release(uint16_t port);

    private:
        friend class RtpPortAllocator;
        std::mutex mutex_;
        uint16_t min_;
        uint16_t max_;
        uint16_t next_;
        std::set<uint16_t> used_;
    };

    RtpPortAllocator(uint16_t minPort, uint16_t maxPort);

    // On success both sockets are bound (RTP on an even port, RTCP on port + 1
    // of the numeric bind address) and the port is marked used; on failure
    // both are closed and nothing is marked.
    bool allocate(const std::string& bindAddress, UdpSocket& rtp, UdpSocket& rtcp, uint16_t& port);

    const std::shared_ptr<Pool>& pool() const { return pool_; }

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace qvsip
