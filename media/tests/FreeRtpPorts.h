#pragma once

// Port ranges for tests that pin the ports an allocator hands out: probed
// free on loopback, so that other processes (another test run among them)
// holding a fixed number make no test fail.

#include <cstdint>

#include "foundation/SocketAddress.h"
#include "foundation/UdpSocket.h"

namespace qvsip::test {

// The first even port from 41000 on, in steps of 200, whose span ports are
// all free on 127.0.0.1; 0 if none is.
inline uint16_t freeEvenBase(uint16_t span) {
    for (uint16_t base = 41000; base < 60000; base = static_cast<uint16_t>(base + 200)) {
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
