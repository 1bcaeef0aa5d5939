#include "sip/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qvsip {
namespace {
namespace digest_test {

struct ChallengeCase {
    std::string_view name;
    std::string_view value;
    bool ok;
    std::string_view realm = "";
    std::string_view nonce = "";
    std::string_view opaque = "";
    std::string_view algorithm = "MD5";
    std::string_view qop = "";
    bool stale = false;
};

const ChallengeCase kChallengeCases[] = {
    {"plain MD5", R"(Digest realm="atlanta.example.com", nonce="abc123", qop="auth")", true, "atlanta.example.com",
     "abc123", "", "MD5", "auth"},
    {"lower-case scheme, upper-case names, unquoted nonce",
     R"(digest REALM="a.example", NONCE=n0nce, ALGORITHM=MD5)", true, "a.example", "n0nce", "", "MD5"},
    {"comma inside quoted realm", R"(Digest realm="a, b", nonce="x")", true, "a, b", "x"},
    {"escaped quote in realm", R"(Digest realm="say \"hi\"", nonce="x")", true, "say \"hi\"", "x"},
    {"opaque kept", R"(Digest realm="r", nonce="x", opaque="5ccc069c403ebaf9f0171e9517f40e41")", true, "r", "x",
     "5ccc069c403ebaf9f0171e9517f40e41"},
    {"md5 in lower case stored as written", R"(Digest realm="r", nonce="x", algorithm=md5)", true, "r", "x", "",
     "md5"},
    {"MD5-sess with qop", R"(Digest realm="r", nonce="x", algorithm=MD5-sess, qop="auth")", true, "r", "x", "",
     "MD5-sess", "auth"},
    {"qop list holding auth", R"(Digest realm="r", nonce="x", qop="auth-int, auth")", true, "r", "x", "", "MD5",
     "auth"},
    {"qop auth in capitals", R"(Digest realm="r", nonce="x", qop="AUTH")", true, "r", "x", "", "MD5", "auth"},
    {"empty qop is no offer", R"(Digest realm="r", nonce="x", qop="")", true, "r", "x"},
    {"stale TRUE", R"(Digest realm="r", nonce="x", stale=TRUE)", true, "r", "x", "", "MD5", "", true},
    {"stale false", R"(Digest realm="r", nonce="x", stale=false)", true, "r", "x"},
    {"stale other", R"(Digest realm="r", nonce="x", stale="yes")", true, "r", "x"},
    {"repeated parameter keeps last", R"(Digest realm="r", nonce="first", nonce="second")", true, "r", "second"},
    {"empty nonce accepted", R"(Digest realm="r", nonce="")", true, "r", ""},
    {"no realm", R"(Digest nonce="x")", true, "", "x"},
    {"surrounding blanks", "  \tDigest realm=\"r\", nonce=\"x\"\r\n", true, "r", "x"},
    // A second challenge in the same value is not told apart: its nonce replaces
    // the first one's, its realm hides under the name "digest realm".
    {"two challenges in one value", R"(Digest realm="one", nonce="n1", Digest realm="two", nonce="n2")", true, "one",
     "n2"},
    {"no nonce", R"(Digest realm="r", qop="auth")", false},
    {"Basic scheme", R"(Basic realm="r", nonce="x")", false},
    {"scheme only", "Digest", false},
    {"empty", "", false},
    {"SHA-256 algorithm", R"(Digest realm="r", nonce="x", algorithm=SHA-256)", false},
    {"AKAv1-MD5 algorithm", R"(Digest realm="r", nonce="x", algorithm=AKAv1-MD5)", false},
    {"only auth-int offered", R"(Digest realm="r", nonce="x", qop="auth-int")", false},
    {"unknown qop only", R"(Digest realm="r", nonce="x", qop="token")", false},
    {"MD5-sess without qop", R"(Digest realm="r", nonce="x", algorithm=MD5-sess)", false},
    {"MD5-sess with only auth-int", R"(Digest realm="r", nonce="x", algorithm=md5-SESS, qop="auth-int")", false},
};

TEST(Digest, ParseChallengeTable) {
    for (const auto& c : kChallengeCases) {
        SCOPED_TRACE(c.name);
        for (bool proxy : {false, true}) {
            auto challenge = parseDigestChallenge(c.value, proxy);
            ASSERT_EQ(challenge.has_value(), c.ok);
            if (!c.ok) continue;
            EXPECT_EQ(challenge->realm, c.realm);
            EXPECT_EQ(challenge->nonce, c.nonce);
            EXPECT_EQ(challenge->opaque, c.opaque);
            EXPECT_EQ(challenge->algorithm, c.algorithm);
            EXPECT_EQ(challenge->qop, c.qop);
            EXPECT_EQ(challenge->stale, c.stale);
            EXPECT_EQ(challenge->proxy, proxy);
        }
    }
}

TEST(Digest, ParseAuthParams) {
    std::string scheme = "unset";
    auto params = parseAuthParams(R"( Digest Realm="a,b" , nonce=tok,, novalue, qop="auth,auth-int" )", &scheme);
    EXPECT_EQ(scheme, "Digest");
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params["realm"], "a,b");
    EXPECT_EQ(params["nonce"], "tok");
    EXPECT_EQ(params["qop"], "auth,auth-int");

    params = parseAuthParams("Digest", &scheme);
    EXPECT_EQ(scheme, "Digest");
    EXPECT_TRUE(params.empty());

    params = parseAuthParams("Digest a=1", nullptr);
    EXPECT_EQ(params["a"], "1");

    // The second scheme word ends up inside a parameter name that nobody reads.
    params = parseAuthParams(R"(Digest nonce="1", Basic realm="x")", &scheme);
    EXPECT_EQ(params["basic realm"], "x");
}

struct NonceCountCase {
    uint32_t count;
    std::string_view text;
};

constexpr NonceCountCase kNonceCountCases[] = {
    {0, "00000000"}, {1, "00000001"}, {255, "000000ff"}, {0xabcdef01u, "abcdef01"}, {0xffffffffu, "ffffffff"},
};

TEST(Digest, FormatNonceCount) {
    for (const auto& c : kNonceCountCases) EXPECT_EQ(formatNonceCount(c.count), c.text);
}

DigestChallenge rfc2617Challenge() {
    DigestChallenge challenge;
    challenge.realm = "testrealm@host.com";
    challenge.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    challenge.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    challenge.qop = "auth";
    return challenge;
}

DigestCredentials rfc2617Credentials() {
    DigestCredentials credentials;
    credentials.username = "Mufasa";
    credentials.password = "Circle Of Life";
    credentials.method = "GET";
    credentials.uri = "/dir/index.html";
    credentials.nonceCount = 1;
    credentials.cnonce = "0a4f113b";
    return credentials;
}

TEST(Digest, Rfc2617Section35Example) {
    const auto challenge = parseDigestChallenge(
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
        false);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(*challenge, rfc2617Challenge());
    EXPECT_EQ(computeDigestResponse(*challenge, rfc2617Credentials()), "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(buildDigestAuthorization(*challenge, rfc2617Credentials()),
              R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", algorithm=MD5, )"
              R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");
}

struct ResponseCase {
    std::string_view name;
    std::string_view algorithm;
    std::string_view qop;
    uint32_t nonceCount;
    std::string_view cnonce;
    std::string_view response;
};

// Responses computed independently from username "alice", realm
// "atlanta.example.com", password "secret", REGISTER sip:atlanta.example.com
// and nonce "abc123".
constexpr ResponseCase kResponseCases[] = {
    {"MD5 without qop", "MD5", "", 0, "", "9bf706a0bc0c5b167b95855109c5532e"},
    {"md5 lower case without qop", "md5", "", 0, "", "9bf706a0bc0c5b167b95855109c5532e"},
    {"MD5-sess with qop", "MD5-sess", "auth", 2, "0a4f113b", "a22940cf59dc94fa62d684fe7188e754"},
    {"md5-SESS with qop", "md5-SESS", "auth", 2, "0a4f113b", "a22940cf59dc94fa62d684fe7188e754"},
};

TEST(Digest, ComputeResponseTable) {
    for (const auto& c : kResponseCases) {
        SCOPED_TRACE(c.name);
        DigestChallenge challenge;
        challenge.realm = "atlanta.example.com";
        challenge.nonce = "abc123";
        challenge.algorithm = c.algorithm;
        challenge.qop = c.qop;
        DigestCredentials credentials{"alice", "secret", "REGISTER", "sip:atlanta.example.com", c.nonceCount,
                                      std::string(c.cnonce)};
        EXPECT_EQ(computeDigestResponse(challenge, credentials), c.response);
    }
}

TEST(Digest, AnswerWithoutQopHasNeitherNcNorCnonce) {
    auto challenge = parseDigestChallenge(R"(Digest realm="atlanta.example.com", nonce="abc123")", false);
    ASSERT_TRUE(challenge.has_value());
    DigestCredentials credentials{"alice", "secret", "REGISTER", "sip:atlanta.example.com", 1, ""};
    EXPECT_EQ(buildDigestAuthorization(*challenge, credentials),
              R"(Digest username="alice", realm="atlanta.example.com", nonce="abc123", uri="sip:atlanta.example.com", )"
              R"(response="9bf706a0bc0c5b167b95855109c5532e", algorithm=MD5)");

    challenge->opaque = "op";
    const std::string value = buildDigestAuthorization(*challenge, credentials);
    EXPECT_TRUE(value.ends_with(R"(, algorithm=MD5, opaque="op")")) << value;
    EXPECT_EQ(value.find("nc="), std::string::npos);
    EXPECT_EQ(value.find("cnonce"), std::string::npos);
}

TEST(Digest, AlgorithmSentBackAsWritten) {
    auto challenge = parseDigestChallenge(R"(Digest realm="r", nonce="x", algorithm=md5)", true);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_TRUE(challenge->proxy);
    DigestCredentials credentials{"u", "p", "INVITE", "sip:bob@example.com", 1, ""};
    EXPECT_NE(buildDigestAuthorization(*challenge, credentials).find(", algorithm=md5"), std::string::npos);
}

TEST(Digest, FreshClientNonceForEveryAnswer) {
    const auto challenge = rfc2617Challenge();
    DigestCredentials credentials = rfc2617Credentials();
    credentials.cnonce.clear();
    const std::string first = buildDigestAuthorization(challenge, credentials);
    const std::string second = buildDigestAuthorization(challenge, credentials);
    EXPECT_TRUE(credentials.cnonce.empty());

    auto cnonceOf = [](const std::string& value) {
        const auto params = parseAuthParams(value, nullptr);
        auto it = params.find("cnonce");
        return it == params.end() ? std::string() : it->second;
    };
    const std::string a = cnonceOf(first), b = cnonceOf(second);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(b.size(), 16u);
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a;

    // The response in each answer is the one for its own client nonce.
    credentials.cnonce = a;
    EXPECT_NE(first.find(computeDigestResponse(challenge, credentials)), std::string::npos);
}

TEST(Digest, QuotedFieldsAreEscapedAndCannotBreakTheLine) {
    DigestChallenge challenge;
    challenge.realm = "r\"\\";
    challenge.nonce = "n";
    DigestCredentials credentials{"bad\"user\r\nX-Injected: 1", "p", "REGISTER", "sip:r", 1, ""};
    const std::string value = buildDigestAuthorization(challenge, credentials);
    EXPECT_EQ(value.find('\r'), std::string::npos);
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_NE(value.find(R"(realm="r\"\\")"), std::string::npos) << value;
    EXPECT_NE(value.find(R"(username="bad\"user)"), std::string::npos) << value;
}

// Round trip: what the client builds, the server check accepts.
TEST(Digest, VerifyAcceptsOwnAnswers) {
    for (std::string_view challengeText : {
             R"(Digest realm="atlanta.example.com", nonce="abc123")",
             R"(Digest realm="atlanta.example.com", nonce="abc123", qop="auth")",
             R"(Digest realm="atlanta.example.com", nonce="abc123", qop="auth", algorithm=MD5-sess)",
         }) {
        SCOPED_TRACE(challengeText);
        auto challenge = parseDigestChallenge(challengeText, false);
        ASSERT_TRUE(challenge.has_value());
        DigestCredentials credentials{"alice", "secret", "REGISTER", "sip:atlanta.example.com", 7, ""};
        const std::string value = buildDigestAuthorization(*challenge, credentials);
        EXPECT_TRUE(verifyDigestAuthorization(value, "REGISTER", "secret", "atlanta.example.com", "abc123"));
    }
}

struct VerifyCase {
    std::string_view name;
    std::string_view value;
    std::string_view method;
    std::string_view password;
    std::string_view realm;
    std::string_view nonce;
    bool ok;
};

#define QV_RFC2617_ANSWER(response)                                                                              \
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", " \
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" response "\", "          \
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""

constexpr std::string_view kRealm = "testrealm@host.com";
constexpr std::string_view kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

const VerifyCase kVerifyCases[] = {
    {"RFC 2617 section 3.5", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef1"), "GET", "Circle Of Life", kRealm,
     kNonce, true},
    {"response in upper case", QV_RFC2617_ANSWER("6629FAE49393A05397450978507C4EF1"), "GET", "Circle Of Life",
     kRealm, kNonce, true},
    {"wrong password", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef1"), "GET", "Circle of life", kRealm, kNonce,
     false},
    {"wrong method", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef1"), "POST", "Circle Of Life", kRealm, kNonce,
     false},
    {"last digit wrong", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef2"), "GET", "Circle Of Life", kRealm,
     kNonce, false},
    {"first digit wrong", QV_RFC2617_ANSWER("7629fae49393a05397450978507c4ef1"), "GET", "Circle Of Life", kRealm,
     kNonce, false},
    {"response too short", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef"), "GET", "Circle Of Life", kRealm,
     kNonce, false},
    {"response empty", QV_RFC2617_ANSWER(""), "GET", "Circle Of Life", kRealm, kNonce, false},
    {"nonce we did not issue", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef1"), "GET", "Circle Of Life", kRealm,
     "0000", false},
    {"realm we did not issue", QV_RFC2617_ANSWER("6629fae49393a05397450978507c4ef1"), "GET", "Circle Of Life",
     "other.example", kNonce, false},
    {"Basic scheme", "Basic dXNlcjpwYXNz", "GET", "pass", kRealm, kNonce, false},
    {"no response", R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")",
     "GET", "Circle Of Life", kRealm, kNonce, false},
    {"no nonce", R"(Digest username="Mufasa", realm="testrealm@host.com", response="6629fae49393a05397450978507c4ef1")",
     "GET", "Circle Of Life", kRealm, kNonce, false},
    {"unsupported algorithm",
     "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", algorithm=SHA-256, "
     "response=\"6629fae49393a05397450978507c4ef1\"",
     "GET", "Circle Of Life", kRealm, kNonce, false},
    {"nc not hexadecimal",
     "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "uri=\"/dir/index.html\", qop=auth, nc=0000000g, cnonce=\"0a4f113b\", "
     "response=\"6629fae49393a05397450978507c4ef1\"",
     "GET", "Circle Of Life", kRealm, kNonce, false},
    {"empty", "", "GET", "Circle Of Life", kRealm, kNonce, false},
};

#undef QV_RFC2617_ANSWER

TEST(Digest, VerifyTable) {
    for (const auto& c : kVerifyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyDigestAuthorization(c.value, std::string(c.method), std::string(c.password), c.realm, c.nonce),
                  c.ok);
    }
}

}  // namespace digest_test
}  // namespace
}  // namespace qvsip
