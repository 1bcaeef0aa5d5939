#include "foundation/HmacSha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace hmac_sha1_test {

using testing::bytesHex;
using testing::bytesOf;
using testing::hexBytes;

struct HmacCase {
    std::string_view name;
    std::vector<uint8_t> key;
    std::string data;
    std::string_view mac;
};

std::vector<uint8_t> sequence(uint8_t first, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
    return bytes;
}

const HmacCase kHmacCases[] = {
    // RFC 2202 section 3, test cases 1 to 7.
    {"rfc2202-1", std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"rfc2202-2", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"rfc2202-3", std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"rfc2202-4", sequence(1, 25), std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"rfc2202-5", std::vector<uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"rfc2202-6 80-byte key hashed first", std::vector<uint8_t>(80, 0xaa),
     "Test Using Larger Than Block-Size Key - Hash Key First", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"rfc2202-7 80-byte key, two-block data", std::vector<uint8_t>(80, 0xaa),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    // A key of exactly 64 bytes is used unchanged; MACs computed independently.
    {"64-byte key 00..3f", sequence(0x00, 64), "Sample message for keylen=blocklen",
     "5fd596ee78d5553c8ff4e72d266dfd192366da29"},
    {"64-byte key 40..7f", sequence(0x40, 64), "Test Using A Key Of Exactly Block Size",
     "456a233c69540b374ee81cc698737c9cd6eeb869"},
    {"empty key, empty data", {}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
};

TEST(HmacSha1, MacReproducesTable) {
    for (const auto& c : kHmacCases) {
        SCOPED_TRACE(c.name);
        HmacSha1 hmac;
        hmac.setKey(c.key.data(), c.key.size());
        EXPECT_EQ(bytesHex(hmac.mac(bytesOf(c.data), c.data.size())), c.mac);
    }
}

TEST(HmacSha1, UpdateInPiecesMatchesOneShot) {
    for (const auto& c : kHmacCases) {
        SCOPED_TRACE(c.name);
        HmacSha1 hmac;
        hmac.setKey(c.key.data(), c.key.size());
        for (size_t i = 0; i < c.data.size(); i += 7) hmac.update(bytesOf(c.data) + i, std::min<size_t>(7, c.data.size() - i));
        EXPECT_EQ(bytesHex(hmac.final()), c.mac);
    }
}

TEST(HmacSha1, ConsecutiveMacsEqualFreshContexts) {
    const auto key = sequence(0x10, 20);
    HmacSha1 reused;
    reused.setKey(key.data(), key.size());
    for (const auto& c : kHmacCases) {
        SCOPED_TRACE(c.name);
        HmacSha1 fresh;
        fresh.setKey(key.data(), key.size());
        reused.update(bytesOf(c.data), c.data.size());
        EXPECT_EQ(reused.final(), fresh.mac(bytesOf(c.data), c.data.size()));
    }
}

TEST(HmacSha1, ResetDropsFedBytes) {
    const auto& c = kHmacCases[0];
    HmacSha1 hmac;
    hmac.setKey(c.key.data(), c.key.size());
    hmac.update(bytesOf("garbage"), 7);
    hmac.reset();
    hmac.update(bytesOf(c.data), c.data.size());
    EXPECT_EQ(bytesHex(hmac.final()), c.mac);
    // mac() also starts over, whatever was fed before.
    hmac.update(bytesOf("garbage"), 7);
    EXPECT_EQ(bytesHex(hmac.mac(bytesOf(c.data), c.data.size())), c.mac);
}

TEST(HmacSha1, NewKeyReplacesOld) {
    HmacSha1 hmac;
    hmac.setKey(kHmacCases[0].key.data(), kHmacCases[0].key.size());
    hmac.update(bytesOf("x"), 1);
    hmac.setKey(kHmacCases[1].key.data(), kHmacCases[1].key.size());
    EXPECT_EQ(bytesHex(hmac.mac(bytesOf(kHmacCases[1].data), kHmacCases[1].data.size())), kHmacCases[1].mac);
}

struct EqualCase {
    std::string_view name;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    bool equal;
};

std::vector<uint8_t> withFlip(size_t length, size_t at) {
    std::vector<uint8_t> bytes(length, 0x5a);
    if (at < length) bytes[at] ^= 0x01;
    return bytes;
}

const EqualCase kEqualCases[] = {
    {"empty", {}, {}, true},
    {"one equal", {7}, {7}, true},
    {"one different", {7}, {8}, false},
    {"10 equal", withFlip(10, 99), withFlip(10, 99), true},
    {"10 first differs", withFlip(10, 99), withFlip(10, 0), false},
    {"10 last differs", withFlip(10, 99), withFlip(10, 9), false},
    {"32 equal", withFlip(32, 99), withFlip(32, 99), true},
    {"32 last differs", withFlip(32, 99), withFlip(32, 31), false},
    {"45 first differs", withFlip(45, 99), withFlip(45, 0), false},
    {"45 differs in wide part", withFlip(45, 99), withFlip(45, 20), false},
    {"45 last differs", withFlip(45, 99), withFlip(45, 44), false},
    {"64 equal", withFlip(64, 99), withFlip(64, 99), true},
    {"64 last differs", withFlip(64, 99), withFlip(64, 63), false},
};

TEST(ConstantTimeEqual, ComparesTable) {
    for (const auto& c : kEqualCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.a.size(), c.b.size());
        EXPECT_EQ(constantTimeEqual(c.a.data(), c.b.data(), c.a.size()), c.equal);
    }
}

}  // namespace hmac_sha1_test
}  // namespace
}  // namespace qvsip
