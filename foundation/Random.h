#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace qvsip {

// Tokens, tags, branches and other values that must differ, not stay secret.
// Every thread has its own MT19937 engine, seeded on its first use, so no lock
// is taken. Keys and STUN transaction ids come from randomBytes instead.

// Seeds an engine from four random-device words, the steady clock and the
// calling thread's id, so threads started at one instant still differ.
void seedRandomEngine(std::mt19937& engine);

// The next full 32-bit output of the calling thread's engine.
std::uint32_t random32();

// `length` characters drawn uniformly from [a-zA-Z0-9].
std::string randomToken(unsigned length);

// "z9hG4bK" (RFC 3261 section 8.1.1.7) followed by randomToken(20).
std::string newBranch();

} // namespace qvsip
