#include "foundation/Crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace crc32_test {

using testing::bytesOf;

struct CrcCase {
    std::string input;
    uint32_t crc;
};

// The CRC-32/ISO-HDLC check value, then values computed independently.
const CrcCase kCrcCases[] = {
    {"123456789", 0xCBF43926u},
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    {std::string(32, '\0'), 0x190A55ADu},
    {std::string(32, '\xff'), 0xFF6CAB0Bu},
};

TEST(Crc32, ReproducesTable) {
    for (const auto& c : kCrcCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(crc32(bytesOf(c.input), c.input.size()), c.crc);
    }
}

TEST(Crc32, ContinuesOverHalves) {
    for (const auto& c : kCrcCases) {
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(c.input + " cut " + std::to_string(cut));
            const uint32_t first = crc32(bytesOf(c.input), cut);
            EXPECT_EQ(crc32(bytesOf(c.input) + cut, c.input.size() - cut, first), c.crc);
        }
    }
}

TEST(Crc32, LengthZeroReturnsCrcUnchanged) {
    EXPECT_EQ(crc32(nullptr, 0, 0), 0u);
    EXPECT_EQ(crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32, ConcurrentFirstCallsAgree) {
    std::vector<uint32_t> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = crc32(bytesOf("123456789"), 9); });
    }
    for (auto& t : threads) t.join();
    for (uint32_t r : results) EXPECT_EQ(r, 0xCBF43926u);
}

}  // namespace crc32_test
}  // namespace
}  // namespace qvsip
