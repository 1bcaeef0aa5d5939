#pragma once

#include <cstdint>
#include <string>

namespace qvsip {

// Tags, branches, Call-IDs, client nonces, ICE credentials and the other
// values a peer must not guess (RFC 3261 section 19.3, RFC 8445 section 5.3).
// They come from the system's generator (randomBytes), drawn in blocks kept
// per thread, so no lock is taken and a token costs no system call. Any
// thread.

// 32 unpredictable bits.
std::uint32_t random32();

// `length` characters drawn uniformly from [a-zA-Z0-9].
std::string randomToken(unsigned length);

// "z9hG4bK" (RFC 3261 section 8.1.1.7) followed by randomToken(20).
std::string newBranch();

} // namespace qvsip
