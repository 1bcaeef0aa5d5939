#include "foundation/RandomBytes.h"

#include <windows.h>
#include <bcrypt.h>

#include <random>

namespace qvsip {

void randomBytes(uint8_t* out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        // BCryptGenRandom takes a ULONG length; larger buffers go in pieces.
        const size_t piece = length - filled > 0x40000000u ? 0x40000000u : length - filled;
        const NTSTATUS status = BCryptGenRandom(nullptr, out + filled, ULONG(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) break;
        filled += piece;
    }
    if (filled == length) return;
    std::random_device device;
    for (size_t i = 0; i < length; ++i) out[i] = uint8_t(device());
}

}  // namespace qvsip
