#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvsip {

// Digest access authentication (RFC 2617, applied to SIP by RFC 3261 section
// 22.4), client side, plus a server-side check. Only the algorithms MD5 and
// MD5-sess and the quality of protection "auth" are supported.
// Thread: any; free functions without state.

// A parsed Digest challenge from a WWW-Authenticate (401) or
// Proxy-Authenticate (407) header value.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    // "MD5" when the challenge named none, else its value as written; only
    // values equal to "MD5" or "MD5-sess" ignoring case are ever stored.
    std::string algorithm = "MD5";
    // "auth" when the challenge offered it, else empty.
    std::string qop;
    bool stale = false;
    // The challenge came from Proxy-Authenticate: answer in Proxy-Authorization.
    bool proxy = false;

    bool operator==(const DigestChallenge&) const = default;
};

// What one answer is made from; filled by the caller for each request.
struct DigestCredentials {
    std::string username;
    std::string password;
    std::string method;  // of the request being authorised, e.g. "REGISTER"
    std::string uri;     // its Request-URI as SipUri::toString prints it
    // The caller's own count for this nonce, advanced before every answer so
    // the first answer sends 1.
    uint32_t nonceCount = 0;
    // Normally empty: buildDigestAuthorization then makes one when needed.
    std::string cnonce;

    bool operator==(const DigestCredentials&) const = default;
};

// Empty when the scheme is not Digest, the nonce is missing, the algorithm is
// neither MD5 nor MD5-sess, or the challenge cannot be answered so that it
// could succeed: a qop list without "auth" (auth-int needs the body hash we do
// not compute, and a server that lists qop rejects an answer without one), or
// MD5-sess without qop (RFC 2617 section 3.2.2 hashes the client nonce into
// HA1 but forbids sending it without qop, so the server cannot check it).
std::optional<DigestChallenge> parseDigestChallenge(std::string_view headerValue, bool proxy);

// The Authorization / Proxy-Authorization value answering the challenge. The
// credentials are a copy: a client nonce made here is not handed back, so
// every answer from credentials without one carries a fresh client nonce.
std::string buildDigestAuthorization(const DigestChallenge& challenge, DigestCredentials credentials);

// The request-digest of RFC 2617 section 3.2.2.1: 32 lower-case hex digits.
std::string computeDigestResponse(const DigestChallenge& challenge, const DigestCredentials& credentials);

// nc as RFC 2617 writes it: eight lower-case hex digits with leading zeros.
std::string formatNonceCount(uint32_t nonceCount);

// The auth-params of a challenge or credentials value, names lower-cased,
// values unquoted; a repeated name keeps its last value. scheme, when given,
// receives the word before the first blank.
std::map<std::string, std::string> parseAuthParams(std::string_view headerValue, std::string* scheme);

// Server side: true when the Authorization value is a Digest answer for the
// realm and nonce we issued and its response matches the one computed with
// the password. The response is compared in constant time.
bool verifyDigestAuthorization(std::string_view headerValue, const std::string& method, const std::string& password,
                               std::string_view expectedRealm, std::string_view expectedNonce);

}  // namespace qvsip
