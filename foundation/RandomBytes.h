#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsip {

// Fills out with unpredictable bytes from the system's generator (SRTP master
// keys and salts, STUN transaction ids, the ICE tie-breaker). Should the
// system refuse, each byte comes from std::random_device instead; only a
// failure of both surfaces, as that device's exception. Any thread.
void randomBytes(uint8_t* out, size_t length);

}  // namespace qvsip
