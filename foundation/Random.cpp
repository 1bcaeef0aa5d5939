#include "foundation/Random.h"

#include "foundation/ThreadId.h"

#include <array>
#include <chrono>

namespace qvsip {

namespace {

constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kTokenAlphabetSize = sizeof(kTokenAlphabet) - 1;

std::uint32_t fnv1a(std::uint32_t value) {
    std::uint32_t hash = 2166136261u;
    for (int i = 0; i < 4; ++i) {
        hash ^= (value >> (8 * i)) & 0xffu;
        hash *= 16777619u;
    }
    return hash;
}

std::mt19937& threadEngine() {
    thread_local std::mt19937 engine = [] {
        std::mt19937 e;
        seedRandomEngine(e);
        return e;
    }();
    return engine;
}

} // namespace

void seedRandomEngine(std::mt19937& engine) {
    std::random_device device;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::seed_seq seed{static_cast<std::uint32_t>(device()), static_cast<std::uint32_t>(device()),
                       static_cast<std::uint32_t>(device()), static_cast<std::uint32_t>(device()),
                       static_cast<std::uint32_t>(nanos), fnv1a(currentThreadId())};
    engine.seed(seed);
}

std::uint32_t random32() { return static_cast<std::uint32_t>(threadEngine()()); }

std::string randomToken(unsigned length) {
    std::mt19937& engine = threadEngine();
    std::uniform_int_distribution<unsigned> pick(0, kTokenAlphabetSize - 1);
    std::string token;
    token.reserve(length);
    for (unsigned i = 0; i < length; ++i) token.push_back(kTokenAlphabet[pick(engine)]);
    return token;
}

std::string newBranch() { return "z9hG4bK" + randomToken(20); }

} // namespace qvsip
