#include "foundation/Aes.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AesEngineTest.h"
#include "CryptoTestUtil.h"

namespace qvsip {
namespace {
namespace aes_test {

using testing::bytesHex;
using testing::hexBytes;

class AesEngines : public testing::AesEngineTest {
protected:
    Aes keyed(const std::vector<uint8_t>& key) {
        Aes aes;
        EXPECT_TRUE(aes.setKey(key.data(), key.size()));
        EXPECT_EQ(aes.engine(), GetParam());
        return aes;
    }
};

VELMORA_AES_ENGINES(AesEngines);

struct KeyLengthCase {
    size_t length;
    bool ok;
    int rounds;
};

const KeyLengthCase kKeyLengthCases[] = {
    {16, true, 10}, {24, true, 12}, {32, true, 14}, {0, false, 0},  {8, false, 0},
    {15, false, 0}, {17, false, 0}, {40, false, 0}, {48, false, 0},
};

TEST_P(AesEngines, SetKeyAcceptsOnlyAesKeyLengths) {
    const std::vector<uint8_t> key(64, 0x42);
    for (const auto& c : kKeyLengthCases) {
        SCOPED_TRACE(c.length);
        Aes aes;
        EXPECT_EQ(aes.setKey(key.data(), c.length), c.ok);
        EXPECT_EQ(aes.rounds(), c.rounds);
    }
}

TEST_P(AesEngines, BadKeyLeavesScheduleUnchanged) {
    const auto key = hexBytes("000102030405060708090a0b0c0d0e0f");
    const auto plain = hexBytes("00112233445566778899aabbccddeeff");
    Aes aes = keyed(key);
    const std::vector<uint8_t> other(17, 0x99);
    EXPECT_FALSE(aes.setKey(other.data(), other.size()));
    EXPECT_EQ(aes.engine(), GetParam());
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

TEST_P(AesEngines, EncryptBlockReproducesFips197) {
    for (const auto& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        const auto key = hexBytes(c.key);
        const auto plain = hexBytes(c.plain);
        const Aes aes = keyed(key);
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

TEST_P(AesEngines, CtrXorReproducesTable) {
    for (const auto& c : kCtrCases) {
        SCOPED_TRACE(c.name);
        const auto key = hexBytes(c.key);
        const auto iv = hexBytes(c.iv);
        const Aes aes = keyed(key);

        auto data = hexBytes(c.plain);
        aes.ctrXor(iv.data(), data.data(), data.size());
        EXPECT_EQ(bytesHex(data), bytesHex(hexBytes(c.cipher)));

        // The same call decrypts.
        aes.ctrXor(iv.data(), data.data(), data.size());
        EXPECT_EQ(bytesHex(data), bytesHex(hexBytes(c.plain)));
    }
}

// RFC 3711 appendix B.2 and RFC 6188 sections 7.1 and 7.3: the AES-CM
// keystream of 0xff02 blocks, checked at its first and last three blocks.
struct LongKeystreamCase {
    std::string_view name;
    std::string_view key;
    std::string_view first;
    std::string_view last;
};

const LongKeystreamCase kLongKeystreamCases[] = {
    {"RFC 3711 B.2 AES-128-CM", "2b7e151628aed2a6abf7158809cf4f3c",
     "e03ead0935c95e80e166b16dd92b4eb4 d23513162b02d0f72a43a2fe4a5f97ab 41e95b3bb0a2e8dd477901e4fca894c0",
     "ec8cdf7398607cb0f2d21675ea9ea1e4 362b7c3c6773516318a077d7fc5073ae 6a2cc3787889374fbeb4c81b17ba6c44"},
    {"RFC 6188 7.3 AES-192-CM", "eab234764e517b2d3d160d587d8c86219740f65f99b6bcf7",
     "35096cba4610028dc1b57503804ce37c 5de986291dcce161d5165ec4568f5c9a 474a40c77894bc17180202272a4c264d",
     "d108d1a31a00bad6367ec23eb044b415 c8f57129fdeb970b59f917b257662d4c a5dab625811034e8cebdfeb6dc158dd3"},
    {"RFC 6188 7.1 AES-256-CM", "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98",
     "92bdd28a93c3f52511c677d08b5515a4 9da71b2378a854f67050756ded165bac 63c4868b7096d88421b563b8c94c9a31",
     "cea518c90fd91ced9cbb18c078a54711 3dbc4814f4da5f00a08772b63c6a046d 6eb246913062a16891433e97dd01a57f"},
};

TEST_P(AesEngines, CtrReproducesSrtpKeystreams) {
    const auto iv = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
    for (const auto& c : kLongKeystreamCases) {
        SCOPED_TRACE(c.name);
        const Aes aes = keyed(hexBytes(c.key));
        std::vector<uint8_t> stream(0xff02 * 16, 0);
        aes.ctrXor(iv.data(), stream.data(), stream.size());
        EXPECT_EQ(bytesHex(stream.data(), 48), bytesHex(hexBytes(c.first)));
        EXPECT_EQ(bytesHex(stream.data() + stream.size() - 48, 48), bytesHex(hexBytes(c.last)));
    }
}

TEST_P(AesEngines, CtrKeystreamIsEncryptedCounter) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Aes aes = keyed(key);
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

TEST_P(AesEngines, CtrLengthZeroChangesNothing) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Aes aes = keyed(key);
    uint8_t iv[16] = {};
    uint8_t byte = 0xab;
    aes.ctrXor(iv, &byte, 0);
    EXPECT_EQ(byte, 0xab);
}

TEST_P(AesEngines, CtrSplitAtBlockBoundaryMatchesOneCall) {
    const auto key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Aes aes = keyed(key);
    auto iv = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<uint8_t> whole(100, 0x11), split(100, 0x11);
    aes.ctrXor(iv.data(), whole.data(), whole.size());
    aes.ctrXor(iv.data(), split.data(), 48);
    // Counter after three blocks: ...feff + 3 = ...ff02 with carry.
    auto next = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdff02");
    aes.ctrXor(next.data(), split.data() + 48, 52);
    EXPECT_EQ(whole, split);
}

TEST_P(AesEngines, NoKeyGivesZeroBlockAndNoCrash) {
    Aes aes;
    uint8_t in[16] = {1, 2, 3}, out[16];
    aes.encryptBlock(in, out);
    EXPECT_EQ(bytesHex(out, 16), std::string(32, '0'));
    uint8_t iv[16] = {}, data[20] = {7};
    aes.ctrXor(iv, data, sizeof data);
    EXPECT_EQ(data[0], 7);
}

// The two engines against each other: random keys of every length, counters
// that carry across bytes and wrap at 2^128, every length up to past two
// batches of eight blocks, data not aligned.
TEST(Aes, EnginesAgreeOnRandomData) {
    if (!Aes::hardwareAvailable()) GTEST_SKIP() << "this processor has no AES instructions";
    std::mt19937 random(20240613);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> out(n);
        for (auto& b : out) b = uint8_t(random());
        return out;
    };
    const size_t keyLengths[] = {16, 24, 32};
    for (int round = 0; round < 300; ++round) {
        const auto key = bytes(keyLengths[round % 3]);
        auto iv = bytes(16);
        if (round % 4 == 1) std::fill(iv.begin() + 8, iv.end(), 0xff);  // carry into the upper half
        if (round % 4 == 2) std::fill(iv.begin(), iv.end(), 0xff);      // wrap to zero
        const size_t length = size_t(round) % 290;
        const size_t offset = size_t(round) % 7;
        auto portableData = bytes(length + offset);
        auto hardwareData = portableData;
        SCOPED_TRACE(::testing::Message() << "key " << key.size() << " length " << length << " iv " << bytesHex(iv));

        ASSERT_TRUE(Aes::selectEngine(AesEngine::Portable));
        Aes portable;
        ASSERT_TRUE(portable.setKey(key.data(), key.size()));
        ASSERT_TRUE(Aes::selectEngine(AesEngine::Hardware));
        Aes hardware;
        ASSERT_TRUE(hardware.setKey(key.data(), key.size()));
        Aes::selectEngine(std::nullopt);
        ASSERT_EQ(portable.engine(), AesEngine::Portable);
        ASSERT_EQ(hardware.engine(), AesEngine::Hardware);

        portable.ctrXor(iv.data(), portableData.data() + offset, length);
        hardware.ctrXor(iv.data(), hardwareData.data() + offset, length);
        ASSERT_EQ(bytesHex(portableData), bytesHex(hardwareData));

        uint8_t a[16], b[16];
        portable.encryptBlock(iv.data(), a);
        hardware.encryptBlock(iv.data(), b);
        ASSERT_EQ(bytesHex(a, 16), bytesHex(b, 16));
    }
}

TEST(Aes, DefaultEngineIsHardwareWhereAvailable) {
    ASSERT_TRUE(Aes::selectEngine(std::nullopt));
    const auto key = hexBytes("000102030405060708090a0b0c0d0e0f");
    Aes aes;
    ASSERT_TRUE(aes.setKey(key.data(), key.size()));
    EXPECT_EQ(aes.engine(), Aes::hardwareAvailable() ? AesEngine::Hardware : AesEngine::Portable);
    EXPECT_EQ(Aes::selectEngine(AesEngine::Hardware), Aes::hardwareAvailable());
    EXPECT_TRUE(Aes::selectEngine(AesEngine::Portable));
    Aes forced;
    ASSERT_TRUE(forced.setKey(key.data(), key.size()));
    EXPECT_EQ(forced.engine(), AesEngine::Portable);
    // A schedule keeps the engine it was made with.
    EXPECT_EQ(aes.engine(), Aes::hardwareAvailable() ? AesEngine::Hardware : AesEngine::Portable);
    Aes::selectEngine(std::nullopt);
}

}  // namespace aes_test
}  // namespace
}  // namespace qvsip
