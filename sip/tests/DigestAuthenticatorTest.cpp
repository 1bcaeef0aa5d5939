#include "sip/DigestAuthenticator.h"

#include <gtest/gtest.h>

#include <string>

namespace qvsip {
namespace {
namespace digest_authenticator_test {

SipMessage challengeOf(int status, const std::string& realm, const std::string& nonce, bool stale = false) {
    SipMessage response = SipMessage::makeResponse(status, "Unauthorized");
    response.addHeader(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate",
                       "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"auth\"" +
                           (stale ? ", stale=true" : ""));
    return response;
}

// A server that names a new realm in each challenge, or calls each new nonce
// stale, must not keep one request going round for ever.
TEST(DigestAuthenticator, ChallengesOfOneRequestEndAfterABoundedNumberOfCopies) {
    struct Case {
        const char* name;
        bool newRealm;
        bool stale;
    };
    for (const Case& c : {Case{"a new realm each time", true, false}, Case{"stale each time", false, true},
                          Case{"a new realm, stale, each time", true, true}}) {
        SCOPED_TRACE(c.name);
        DigestAuthenticator auth;
        DigestAttempt attempt;
        int answered = 0;
        for (int i = 0; i < 100; ++i) {
            const std::string realm = c.newRealm ? "realm" + std::to_string(i) : std::string("realm");
            if (!auth.takeChallenges(challengeOf(401, realm, "n" + std::to_string(i), c.stale && i > 0), attempt)) {
                break;
            }
            ++answered;
        }
        EXPECT_GE(answered, 1);
        EXPECT_LE(answered, 4);
    }
}

// A proxy's and the far end's challenges of one request are both answered.
TEST(DigestAuthenticator, AProxyAndTheFarEndAreBothAnswered) {
    DigestAuthenticator auth;
    DigestAttempt attempt;
    EXPECT_TRUE(auth.takeChallenges(challengeOf(407, "proxy", "p1"), attempt));
    EXPECT_TRUE(auth.takeChallenges(challengeOf(401, "far", "n1"), attempt));
    SipMessage request = SipMessage::makeRequest("INVITE", *SipUri::parse("sip:bob@example.com"));
    request.addHeader("CSeq", "3 INVITE");
    auth.authorize(request, "alice", "pw");
    EXPECT_EQ(request.headers("Proxy-Authorization").size(), 1u);
    EXPECT_EQ(request.headers("Authorization").size(), 1u);
}

}  // namespace digest_authenticator_test
}  // namespace
}  // namespace qvsip
