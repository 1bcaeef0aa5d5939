#pragma once

// Port ranges for tests that pin the ports an allocator hands out: probed
// free on loopback, so that other processes (another test run among them)
// holding a fixed number make no test fail.

#include <cstdint>
#include <random>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"

namespace qvsip::test {

// An even port below the system's ephemeral range and apart from the ranges
// other tests allocate from (20000 and 41000 on), whose span ports are all
// free on 127.0.0.1; 0 if none is. The search starts at a random place, so
// two runs at once seldom probe the same ports in the moment before binding.
inline uint16_t freeEvenBase(uint16_t span) {
    constexpr uint32_t kFirst = 10000, kLast = 19800, kStep = 200;
    constexpr uint32_t kSlots = (kLast - kFirst) / kStep + 1;
    std::random_device random;
    const uint32_t start = random() % kSlots;
    for (uint32_t i = 0; i < kSlots; ++i) {
        const auto base = static_cast<uint16_t>(kFirst + ((start + i) % kSlots) * kStep);
        bool free = true;
        for (uint16_t p = base; p < base + span && free; ++p) {
            UdpSocket probe;
            free = probe.open(false) && probe.bind(*SocketAddress::parse("127.0.0.1", p));
        }
        if (free) return base;
    }
    return 0;
}

}  // namespace qvsip::test
