#include "foundation/Aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"

namespace qvsip {
namespace {

using testing::bytesHex;
using testing::hexBytes;

struct KeyLengthCase {
    size_t length;
    bool ok;
    int rounds;
};

const KeyLengthCase kKeyLengthCases[] = {
    {16, true, 10}, {24, true, 12}, {32, true, 14}, {0, false, 0},  {8, false, 0},
    {15, false, 0}, {17, false, 0}, {40, false, 0}, {48, false, 0},
};

TEST(Aes, SetKeyAcceptsOnlyAesKeyLengths) {
    const std::vector<uint8_t> key(64, 0x42);
    for (const auto& c : kKeyLengthCases) {
        SCOPED_TRACE(c.length);
        Aes aes;
        EXPECT_EQ(aes.setKey(key.data(), c.length), c.ok);
        EXPECT_EQ(aes.rounds(), c.rounds);
    }
}

TEST(Aes, BadKeyLeavesScheduleUnchanged) {
    const auto key = hexBytes("000102030405060708090a0b0c0d0e0f");
    const auto plain = hexBytes("00112233445566778899aabbccddeeff");
    Aes aes;
    ASSERT_TRUE(aes.setKey(key.data(), key.size()));
    const std::vector<uint8_t> other(17, 0x99);
    EXPECT_FALSE(aes.setKey(other.data(), other.size()));
    uint8_t out[16];
    aes.encryptBlock(plain.data(), out);
    EXPECT_EQ(bytesHex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

struct BlockCase {
    std::string_view name;
    std::string_view key;
    std::string_view plain;
    std::string_view cipher;
};

const BlockCase kBlockCases[] = {
    {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"FIPS-197 B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

TEST(Aes, EncryptBlockReproducesFips197) {
    for (const auto& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        const auto key = hexBytes(c.key);
        const auto plain = hexBytes(c.plain);
        Aes aes;
        ASSERT_TRUE(aes.setKey(key.data(), key.size()));
        uint8_t out[16];
        aes.encryptBlock(plain.data(), out);
        EXPECT_EQ(bytesHex(out, 16), c.cipher);
        // In place works too.
        uint8_t block[16];
        std::copy(plain.begin(), plain.end(), block);
        aes.encryptBlock(block, block);
        EXPECT_EQ(bytesHex(block, 16), c.cipher);
    }
}

struct CtrCase {
    std::string_view name;
    std::string_view key;
    std::string_view iv;
    std::string_view plain;
    std::string_view cipher;
};

constexpr std::string_view kF5Plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

const CtrCase kCtrCases[] = {
    {"SP 800-38A F.5.1 CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kF5Plain,
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {"SP 800-38A F.5.3 CTR-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kF5Plain,
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {"SP 800-38A F.5.5 CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kF5Plain,
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
    // RFC 3711 appendix B.2: the AES-CM keystream (first three blocks) over zeros.
    {"RFC 3711 B.2 keystream", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000",
     "00000000000000000000000000000000 00000000000000000000000000000000 00000000000000000000000000000000",
     "e03ead0935c95e80e166b16dd92b4eb4 d23513162b02d0f72a43a2fe4a5f97ab 41e95b3bb0a2e8dd477901e4fca894c0"},
    // The carry runs from byte 15 into byte 0; keystreams computed independently.
    {"carry into byte 0, 40 bytes", "2b7e151628aed2a6abf7158809cf4f3c", "00ffffffffffffffffffffffffffffff",
     "00000000000000000000000000000000 00000000000000000000000000000000 0000000000000000",
     "3a9bba28c8f6367107421b3a5acbb8b8 7e59379b5233969d25a5ad2ce335cb3e 449c1505c748ae8a"},
    {"wrap at 2^128, 40 bytes", "2b7e151628aed2a6abf7158809cf4f3c", "ffffffffffffffffffffffffffffffff",
     "00000000000000000000000000000000 00000000000000000000000000000000 0000000000000000",
     "8af2860142f786f409307c1a3f7eaaac 7df76b0c1ab899b33e42f047b91b546f 57127d4034b1bebf"},
    {"partial block only", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee2",
     "874d6191"},
};

TEST(Aes, CtrXorReproducesTable) {
    for (const auto& c : kCtrCases) {
        SCOPED_TRACE(c.name);
        const auto key = hexBytes(c.key);
        const auto iv = hexBytes(c.iv);
        Aes aes;
        ASSERT_TRUE(aes.setKey(key.data(), key.size()));

        auto data = hexBytes(c.plain);
        aes.ctrXor(iv.data(), data.data(), data.size());
        EXPECT_EQ(bytesHex(data), bytesHex(hexBytes(c.cipher)));

        // The same call decrypts.
        aes.ctrXor(iv.data(), data.data(), data.size());
        EXPECT_EQ(bytesHex(data), bytesHex(hexBytes(c.plain)));
    }
}

TEST(Aes, CtrKeystreamIsEncryptedCounter) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    Aes aes;
    ASSERT_TRUE(aes.setKey(key.data(), key.size()));
    const auto iv = hexBytes("00ffffffffffffffffffffffffffffff");
    std::vector<uint8_t> data(32, 0);
    aes.ctrXor(iv.data(), data.data(), data.size());

    uint8_t expected[16];
    aes.encryptBlock(iv.data(), expected);
    EXPECT_EQ(bytesHex(data.data(), 16), bytesHex(expected, 16));
    const auto carried = hexBytes("01000000000000000000000000000000");
    aes.encryptBlock(carried.data(), expected);
    EXPECT_EQ(bytesHex(data.data() + 16, 16), bytesHex(expected, 16));
}

TEST(Aes, CtrLengthZeroChangesNothing) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    Aes aes;
    ASSERT_TRUE(aes.setKey(key.data(), key.size()));
    uint8_t iv[16] = {};
    uint8_t byte = 0xab;
    aes.ctrXor(iv, &byte, 0);
    EXPECT_EQ(byte, 0xab);
}

TEST(Aes, CtrSplitAtBlockBoundaryMatchesOneCall) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    Aes aes;
    ASSERT_TRUE(aes.setKey(key.data(), key.size()));
    auto iv = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<uint8_t> whole(100, 0x11), split(100, 0x11);
    aes.ctrXor(iv.data(), whole.data(), whole.size());
    aes.ctrXor(iv.data(), split.data(), 48);
    // Counter after three blocks: ...feff + 3 = ...ff02 with carry.
    auto next = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdff02");
    aes.ctrXor(next.data(), split.data() + 48, 52);
    EXPECT_EQ(whole, split);
}

TEST(Aes, NoKeyGivesZeroBlockAndNoCrash) {
    Aes aes;
    uint8_t in[16] = {1, 2, 3}, out[16];
    aes.encryptBlock(in, out);
    EXPECT_EQ(bytesHex(out, 16), std::string(32, '0'));
}

}  // namespace
}  // namespace qvsip
