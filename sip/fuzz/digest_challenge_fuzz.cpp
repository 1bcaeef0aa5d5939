// Challenge and Authorization values come from the network: parsing them,
// answering what parses and checking an answer must never crash, and an
// accepted challenge must hold only what the parser promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/TextUtil.h"
#include "sip/Digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvsip::verifyDigestAuthorization(text, "REGISTER", "secret", "realm", "nonce");
    const auto challenge = qvsip::parseDigestChallenge(text, size % 2 == 0);
    if (!challenge) return 0;
    if (!qvsip::iequals(challenge->algorithm, "MD5") && !qvsip::iequals(challenge->algorithm, "MD5-sess")) std::abort();
    if (!challenge->qop.empty() && challenge->qop != "auth") std::abort();
    qvsip::DigestCredentials credentials{"alice", "secret", "REGISTER", "sip:example.com", 1, ""};
    const std::string value = qvsip::buildDigestAuthorization(*challenge, credentials);
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    // quote() drops CR, LF and NUL, so only a realm and nonce without them are
    // echoed faithfully enough for the answer to verify.
    auto printable = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; };
    if (printable(challenge->realm) && printable(challenge->nonce) &&
        !qvsip::verifyDigestAuthorization(value, "REGISTER", "secret", challenge->realm, challenge->nonce)) {
        std::abort();
    }
    return 0;
}
