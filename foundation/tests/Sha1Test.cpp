#include "foundation/Sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace sha1_test {

using testing::bytesHex;
using testing::bytesOf;

struct Sha1Case {
    std::string input;
    std::string_view digest;
};

std::string repeat(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text.append(piece);
    return text;
}

// FIPS 180 / RFC 3174 section 7.3 vectors, then padding boundaries (digests
// computed independently).
const Sha1Case kSha1Cases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    {std::string(55, 'b'), "4d055f5334ac4bca50260deff4707cd8d4fc1454"},
    {std::string(56, 'b'), "049adea016c8a8e3b7a9054aeeaa8643453bebd9"},
    {std::string(63, 'b'), "956b36ade6e3e4b7818ced2d611fb95e8abc2bd0"},
    {std::string(64, 'b'), "9d682ff9a7018603023176b8c12926c6a15510ee"},
    {std::string(65, 'b'), "af8615a17a61c9bc8fec267292a3abde6a482f0b"},
    {std::string(119, 'b'), "725c2b5274ff30f1f4c30ba10735e65d3cc7c58b"},
    {std::string(120, 'b'), "84b5ae0b71226716cf26b778e00a1d0c0da78cf1"},
};

TEST(Sha1, OneCallReproducesTable) {
    for (const auto& c : kSha1Cases) {
        SCOPED_TRACE(c.input.substr(0, 70));
        EXPECT_EQ(bytesHex(sha1(bytesOf(c.input), c.input.size())), c.digest);
    }
}

TEST(Sha1, PiecesStraddlingBlocksGiveSameDigest) {
    for (const auto& c : kSha1Cases) {
        for (size_t piece : {1, 5, 33, 63, 64, 65, 100}) {
            SCOPED_TRACE(c.input.substr(0, 70) + " piece " + std::to_string(piece));
            Sha1 context;
            for (size_t i = 0; i < c.input.size(); i += piece) {
                context.update(bytesOf(c.input) + i, std::min(piece, c.input.size() - i));
            }
            uint8_t digest[20];
            context.final(digest);
            EXPECT_EQ(bytesHex(digest, 20), c.digest);
        }
    }
}

TEST(Sha1, OneMillionA) {
    // FIPS 180 / RFC 3174 test 3, fed in 1000-byte pieces.
    const std::vector<uint8_t> piece(1000, 'a');
    Sha1 context;
    for (int i = 0; i < 1000; ++i) context.update(piece.data(), piece.size());
    uint8_t digest[20];
    context.final(digest);
    EXPECT_EQ(bytesHex(digest, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    const std::vector<uint8_t> whole(1000000, 'a');
    EXPECT_EQ(bytesHex(sha1(whole.data(), whole.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, FreshContextAfterFinalStartsOver) {
    Sha1 context;
    context.update(bytesOf("xyz"), 3);
    uint8_t digest[20];
    context.final(digest);
    context = Sha1();
    context.update(bytesOf("abc"), 3);
    context.final(digest);
    EXPECT_EQ(bytesHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace sha1_test
}  // namespace
}  // namespace qvsip
