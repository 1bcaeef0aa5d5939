#include "media/SrtpKeys.h"

#include "foundation/RandomBytes.h"

namespace qvsip {

size_t srtpKeyLength(SrtpSuite suite) {
    return suite == SrtpSuite::Aes256CmHmacSha1_80 || suite == SrtpSuite::Aes256CmHmacSha1_32 ? 32 : 16;
}

const char* srtpSuiteName(SrtpSuite suite) {
    switch (suite) {
    case SrtpSuite::AesCm128HmacSha1_32: return "AES_CM_128_HMAC_SHA1_32";
    case SrtpSuite::Aes256CmHmacSha1_80: return "AES_256_CM_HMAC_SHA1_80";
    case SrtpSuite::Aes256CmHmacSha1_32: return "AES_256_CM_HMAC_SHA1_32";
    case SrtpSuite::AesCm128HmacSha1_80:
    default: return "AES_CM_128_HMAC_SHA1_80";
    }
}

std::optional<SrtpSuite> srtpSuiteFromName(std::string_view name) {
    for (SrtpSuite suite : srtpSuitePreference) {
        if (name == srtpSuiteName(suite)) return suite;
    }
    return std::nullopt;
}

SrtpKeys makeSrtpKeys(SrtpSuite suite) {
    SrtpKeys keys;
    keys.suite = suite;
    keys.masterKey.resize(srtpKeyLength(suite));
    keys.masterSalt.resize(kSrtpMasterSaltLength);
    randomBytes(keys.masterKey.data(), keys.masterKey.size());
    randomBytes(keys.masterSalt.data(), keys.masterSalt.size());
    return keys;
}

}  // namespace qvsip
