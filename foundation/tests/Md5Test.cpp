#include "foundation/Md5.h"

#include <gtest/gtest.h>

#include <string>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace md5_test {

using testing::bytesHex;
using testing::bytesOf;

struct Md5Case {
    std::string input;
    std::string_view digest;
};

// RFC 1321 appendix A.5, then the padding boundaries 55/56/63/64/65 bytes
// (digests computed independently).
const Md5Case kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
};

TEST(Md5, Md5HexReproducesTable) {
    for (const auto& c : kMd5Cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(md5Hex(c.input), c.digest);
    }
}

TEST(Md5, PiecewiseFeedingGivesSameDigest) {
    for (const auto& c : kMd5Cases) {
        for (size_t piece : {1, 3, 7, 63, 64, 65}) {
            SCOPED_TRACE(c.input + " piece " + std::to_string(piece));
            Md5 md5;
            for (size_t i = 0; i < c.input.size(); i += piece) {
                md5.update(bytesOf(c.input) + i, std::min(piece, c.input.size() - i));
            }
            uint8_t digest[16];
            md5.final(digest);
            EXPECT_EQ(bytesHex(digest, 16), c.digest);
        }
    }
}

TEST(Md5, EmptyUpdateChangesNothing) {
    Md5 md5;
    md5.update(nullptr, 0);
    md5.update(bytesOf("abc"), 3);
    md5.update(nullptr, 0);
    uint8_t digest[16];
    md5.final(digest);
    EXPECT_EQ(bytesHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace md5_test
}  // namespace
}  // namespace qvsip
