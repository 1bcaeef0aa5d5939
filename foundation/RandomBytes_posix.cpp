#include "foundation/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace qvsip {

void randomBytes(uint8_t* out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        // getrandom may return fewer bytes than asked when a signal arrives
        // during a large request, or fail with EINTR before any.
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got > 0) {
            filled += size_t(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (filled == length) return;
    std::random_device device;
    for (size_t i = 0; i < length; ++i) out[i] = uint8_t(device());
}

}  // namespace qvsip
