#include "media/SdesCrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/Base64.h"

using namespace qvsip;

namespace sdes_crypto_test {
namespace {

std::string keyText(size_t bytes, uint8_t seed = 1) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
    return base64Encode(data.data(), data.size());
}

}  // namespace

TEST(SdesCrypto, ParsesTable) {
    const std::string k30 = keyText(30);
    const std::string k46 = keyText(46);
    struct Case { std::string value; bool ok; int32_t tag; SrtpSuite suite; size_t keyBytes; std::string params; };
    const Case cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30, true, 1, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"  1   AES_CM_128_HMAC_SHA1_80   inline:" + k30 + " \r\n", true, 1, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"0 AES_CM_128_HMAC_SHA1_80 inline:" + k30, true, 0, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"999999999 AES_CM_128_HMAC_SHA1_80 inline:" + k30, true, 999999999, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"007 AES_CM_128_HMAC_SHA1_80 inline:" + k30, true, 7, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"1000000000 AES_CM_128_HMAC_SHA1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"-1 AES_CM_128_HMAC_SHA1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"1a AES_CM_128_HMAC_SHA1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"1 aes_cm_128_hmac_sha1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_32 inline:" + k30, true, 1, SrtpSuite::AesCm128HmacSha1_32, 16, ""},
        {"1 AES_256_CM_HMAC_SHA1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"1 AES_256_CM_HMAC_SHA1_80 inline:" + k46, true, 1, SrtpSuite::Aes256CmHmacSha1_80, 32, ""},
        {"1 AES_256_CM_HMAC_SHA1_32 inline:" + k46, true, 1, SrtpSuite::Aes256CmHmacSha1_32, 32, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k46, false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^20", true, 1, SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^20|1:4", false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:4", false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + ";inline:" + keyText(30, 9), true, 1,
         SrtpSuite::AesCm128HmacSha1_80, 16, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 INLINE:" + k30, false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " UNENCRYPTED_SRTCP  KDR=10", true, 1,
         SrtpSuite::AesCm128HmacSha1_80, 16, "UNENCRYPTED_SRTCP KDR=10"},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:!!notbase64", false, 0, {}, 0, ""},
        {"1 AES_CM_128_HMAC_SHA1_80", false, 0, {}, 0, ""},
        {"1 F8_128_HMAC_SHA1_80 inline:" + k30, false, 0, {}, 0, ""},
        {"", false, 0, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto crypto = parseCryptoAttribute(c.value);
        ASSERT_EQ(crypto.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(crypto->tag, c.tag);
        EXPECT_EQ(crypto->keys.suite, c.suite);
        EXPECT_EQ(crypto->keys.masterKey.size(), c.keyBytes);
        EXPECT_EQ(crypto->keys.masterSalt.size(), 14u);
        EXPECT_EQ(crypto->sessionParams, c.params);
    }
}

// RFC 4568 section 6.3: a line whose session parameters would change the
// protection, or that we do not know, cannot be kept to. The names are ABNF
// literals (section 9.2), so any case names the same parameter.
TEST(SdesCrypto, SessionParamsSupportedTable) {
    const std::string k30 = keyText(30);
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"WSH=128", true},
        {"FEC_ORDER=FEC_SRTP", true},
        {"-VENDOR_HINT=1", true},
        {"WSH=64 -X", true},
        {"UNENCRYPTED_SRTP", false},
        {"UNENCRYPTED_SRTCP", false},
        {"UNAUTHENTICATED_SRTP", false},
        {"KDR=10", false},
        {"FEC_KEY=inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm", false},
        {"WSH=128 UNENCRYPTED_SRTP", false},
        {"NEW_PARAM=1", false},
        {"wsh=128", true},
        {"Wsh=64", true},
        {"fec_order=FEC_SRTP", true},
        {"wsh=64 -x", true},
        {"unencrypted_srtp", false},
        {"Unauthenticated_Srtp", false},
        {"kdr=10", false},
        {"wsh=128 unencrypted_srtcp", false},
    };
    for (const auto& [params, supported] : cases) {
        SCOPED_TRACE(params);
        const auto crypto = parseCryptoAttribute("1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " " + params);
        ASSERT_TRUE(crypto);
        EXPECT_EQ(sessionParamsSupported(*crypto), supported);
    }
}

TEST(SdesCrypto, RoundTrips) {
    const std::string k30 = keyText(30);
    const std::string value = "1 AES_CM_128_HMAC_SHA1_80 inline:" + k30;
    auto crypto = parseCryptoAttribute(value);
    ASSERT_TRUE(crypto);
    EXPECT_EQ(formatCryptoAttribute(*crypto), value);
    EXPECT_EQ(k30.size(), 40u);

    const std::string k46 = keyText(46);
    EXPECT_EQ(k46.size(), 64u);
    EXPECT_EQ(k46.substr(62), "==");
    const std::string withParams = "2 AES_256_CM_HMAC_SHA1_32 inline:" + k46 + " UNENCRYPTED_SRTCP KDR=10";
    crypto = parseCryptoAttribute("2  AES_256_CM_HMAC_SHA1_32 inline:" + k46 + "  UNENCRYPTED_SRTCP  KDR=10");
    ASSERT_TRUE(crypto);
    EXPECT_EQ(formatCryptoAttribute(*crypto), withParams);
    EXPECT_EQ(parseCryptoAttribute(formatCryptoAttribute(*crypto)), crypto);

    SdesCrypto negative = *crypto;
    negative.tag = -3;
    EXPECT_EQ(formatCryptoAttribute(negative).substr(0, 3), "-3 ");
}

TEST(SdesCrypto, SuiteNamesAndKeys) {
    EXPECT_STREQ(srtpSuiteName(SrtpSuite::AesCm128HmacSha1_80), "AES_CM_128_HMAC_SHA1_80");
    EXPECT_STREQ(srtpSuiteName(SrtpSuite::AesCm128HmacSha1_32), "AES_CM_128_HMAC_SHA1_32");
    EXPECT_STREQ(srtpSuiteName(SrtpSuite::Aes256CmHmacSha1_80), "AES_256_CM_HMAC_SHA1_80");
    EXPECT_STREQ(srtpSuiteName(SrtpSuite::Aes256CmHmacSha1_32), "AES_256_CM_HMAC_SHA1_32");
    EXPECT_STREQ(srtpSuiteName(static_cast<SrtpSuite>(9)), "AES_CM_128_HMAC_SHA1_80");
    for (SrtpSuite suite : srtpSuitePreference) EXPECT_EQ(srtpSuiteFromName(srtpSuiteName(suite)), suite);
    EXPECT_FALSE(srtpSuiteFromName("AES_CM_128_HMAC_SHA1_8"));
    EXPECT_FALSE(srtpSuiteFromName("AES_CM_128_HMAC_SHA1_800"));

    const SrtpKeys big = makeSrtpKeys(SrtpSuite::Aes256CmHmacSha1_32);
    EXPECT_EQ(big.masterKey.size(), 32u);
    EXPECT_EQ(big.masterSalt.size(), 14u);
    const SrtpKeys odd = makeSrtpKeys(static_cast<SrtpSuite>(7));
    EXPECT_EQ(odd.masterKey.size(), 16u);
    EXPECT_EQ(static_cast<int>(odd.suite), 7);
    EXPECT_NE(makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80).masterKey,
              makeSrtpKeys(SrtpSuite::AesCm128HmacSha1_80).masterKey);
}

}  // namespace sdes_crypto_test
