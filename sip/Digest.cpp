#include "sip/Digest.h"

#include <cstdio>

#include "foundation/HmacSha1.h"
#include "foundation/Md5.h"
#include "foundation/Random.h"
#include "foundation/TextUtil.h"

namespace qvsip {
namespace {

constexpr unsigned kClientNonceLength = 16;

bool isMd5Sess(std::string_view algorithm) { return iequals(algorithm, "MD5-sess"); }

bool isSupportedAlgorithm(std::string_view algorithm) {
    return iequals(algorithm, "MD5") || isMd5Sess(algorithm);
}

const std::string* find(const std::map<std::string, std::string>& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
}

std::optional<uint32_t> parseHex32(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value << 4 | uint32_t(digit);
    }
    return value;
}

}  // namespace

std::map<std::string, std::string> parseAuthParams(std::string_view headerValue, std::string* scheme) {
    std::map<std::string, std::string> params;
    const std::string_view value = trim(headerValue);
    const size_t blank = value.find_first_of(" \t");
    if (scheme != nullptr) *scheme = std::string(value.substr(0, blank));
    if (blank == std::string_view::npos) return params;
    for (std::string_view piece : splitTopLevel(value.substr(blank + 1), ',')) {
        piece = trim(piece);
        const size_t equals = piece.find('=');
        if (piece.empty() || equals == std::string_view::npos) continue;
        params[toLower(trim(piece.substr(0, equals)))] = unquote(piece.substr(equals + 1));
    }
    return params;
}

std::optional<DigestChallenge> parseDigestChallenge(std::string_view headerValue, bool proxy) {
    std::string scheme;
    const auto params = parseAuthParams(headerValue, &scheme);
    const std::string* nonce = find(params, "nonce");
    if (!iequals(scheme, "Digest") || nonce == nullptr) return std::nullopt;

    DigestChallenge challenge;
    challenge.proxy = proxy;
    if (const std::string* realm = find(params, "realm")) challenge.realm = *realm;
    challenge.nonce = *nonce;
    if (const std::string* opaque = find(params, "opaque")) challenge.opaque = *opaque;
    if (const std::string* algorithm = find(params, "algorithm")) challenge.algorithm = *algorithm;
    if (!isSupportedAlgorithm(challenge.algorithm)) return std::nullopt;
    if (const std::string* stale = find(params, "stale")) challenge.stale = iequals(*stale, "true");

    bool qopOffered = false;
    if (const std::string* qop = find(params, "qop")) {
        for (std::string_view option : split(*qop, ',')) {
            option = trim(option);
            if (option.empty()) continue;
            qopOffered = true;
            if (iequals(option, "auth")) challenge.qop = "auth";
        }
    }
    // RFC 2617 section 3.2.2: a server that offers qop expects one of its
    // options back, so an answer without qop to an auth-int-only challenge
    // cannot succeed.
    if (qopOffered && challenge.qop.empty()) return std::nullopt;
    // MD5-sess hashes the client nonce into HA1, yet without qop the cnonce
    // field may not be sent: the server could never reproduce the response.
    if (isMd5Sess(challenge.algorithm) && challenge.qop.empty()) return std::nullopt;
    return challenge;
}

std::string formatNonceCount(uint32_t nonceCount) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(nonceCount));
    return std::string(text, 8);
}

std::string computeDigestResponse(const DigestChallenge& challenge, const DigestCredentials& credentials) {
    std::string ha1 = md5Hex(credentials.username + ":" + challenge.realm + ":" + credentials.password);
    if (isMd5Sess(challenge.algorithm)) ha1 = md5Hex(ha1 + ":" + challenge.nonce + ":" + credentials.cnonce);
    const std::string ha2 = md5Hex(credentials.method + ":" + credentials.uri);
    if (challenge.qop.empty()) return md5Hex(ha1 + ":" + challenge.nonce + ":" + ha2);
    return md5Hex(ha1 + ":" + challenge.nonce + ":" + formatNonceCount(credentials.nonceCount) + ":" +
                  credentials.cnonce + ":" + challenge.qop + ":" + ha2);
}

std::string buildDigestAuthorization(const DigestChallenge& challenge, DigestCredentials credentials) {
    if ((!challenge.qop.empty() || isMd5Sess(challenge.algorithm)) && credentials.cnonce.empty()) {
        credentials.cnonce = randomToken(kClientNonceLength);
    }
    const std::string response = computeDigestResponse(challenge, credentials);

    std::string value = "Digest username=" + quote(credentials.username);
    value += ", realm=" + quote(challenge.realm);
    value += ", nonce=" + quote(challenge.nonce);
    value += ", uri=" + quote(credentials.uri);
    value += ", response=" + quote(response);
    value += ", algorithm=" + challenge.algorithm;
    if (!challenge.opaque.empty()) value += ", opaque=" + quote(challenge.opaque);
    if (!challenge.qop.empty()) {
        value += ", qop=" + challenge.qop;
        value += ", nc=" + formatNonceCount(credentials.nonceCount);
        value += ", cnonce=" + quote(credentials.cnonce);
    }
    return value;
}

bool verifyDigestAuthorization(std::string_view headerValue, const std::string& method, const std::string& password,
                               std::string_view expectedRealm, std::string_view expectedNonce) {
    std::string scheme;
    const auto params = parseAuthParams(headerValue, &scheme);
    if (!iequals(scheme, "Digest")) return false;

    const std::string* realm = find(params, "realm");
    const std::string* nonce = find(params, "nonce");
    const std::string* response = find(params, "response");
    // An answer to a realm or nonce we did not issue proves nothing, however
    // well it is computed.
    if (realm == nullptr || nonce == nullptr || response == nullptr) return false;
    if (*realm != expectedRealm || *nonce != expectedNonce) return false;

    DigestChallenge challenge;
    challenge.realm = *realm;
    challenge.nonce = *nonce;
    if (const std::string* algorithm = find(params, "algorithm")) challenge.algorithm = *algorithm;
    if (!isSupportedAlgorithm(challenge.algorithm)) return false;
    if (const std::string* qop = find(params, "qop")) challenge.qop = *qop;

    DigestCredentials credentials;
    if (const std::string* username = find(params, "username")) credentials.username = *username;
    if (const std::string* uri = find(params, "uri")) credentials.uri = *uri;
    credentials.method = method;
    credentials.password = password;
    if (const std::string* cnonce = find(params, "cnonce")) credentials.cnonce = *cnonce;
    if (const std::string* nc = find(params, "nc")) {
        const auto count = parseHex32(*nc);
        if (!count) return false;
        credentials.nonceCount = *count;
    }

    const std::string expected = computeDigestResponse(challenge, credentials);
    const std::string given = toLower(*response);
    if (given.size() != expected.size()) return false;
    return constantTimeEqual(reinterpret_cast<const uint8_t*>(given.data()),
                             reinterpret_cast<const uint8_t*>(expected.data()), expected.size());
}

}  // namespace qvsip
