#include "sip/DigestAuthenticator.h"

#include <algorithm>
#include <optional>

namespace qvsip {
namespace {

// A response may aggregate the challenges of several forks (RFC 3261
// section 16.7); past these a peer only grows our records.
constexpr size_t kMaxChallengesPerResponse = 4;
constexpr size_t kMaxRealms = 8;
// A server that calls every nonce stale gets a bounded number of answers.
constexpr int32_t kMaxAnswersPerRealm = 3;
// Nor does one that names a new realm in each challenge of one request.
constexpr size_t kMaxRealmsPerRequest = kMaxChallengesPerResponse;

}  // namespace

bool DigestAuthenticator::takeChallenges(const SipMessage& response, DigestAttempt& attempt) {
    if (response.statusCode != 401 && response.statusCode != 407) return false;
    // One usable challenge per realm and header, the first one we can answer.
    std::vector<DigestChallenge> offered;
    for (const bool proxy : {true, false}) {
        for (const std::string& value : response.headers(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
            if (offered.size() >= kMaxChallengesPerResponse) break;
            std::optional<DigestChallenge> challenge = parseDigestChallenge(value, proxy);
            if (!challenge) continue;
            const bool known = std::any_of(offered.begin(), offered.end(), [&](const DigestChallenge& c) {
                return c.proxy == proxy && c.realm == challenge->realm;
            });
            if (!known) offered.push_back(std::move(*challenge));
        }
    }
    if (offered.empty()) return false;

    size_t realms = attempt.answers.size();
    for (const DigestChallenge& challenge : offered) {
        const auto answered =
            std::find_if(attempt.answers.begin(), attempt.answers.end(), [&](const DigestAttempt::Answer& a) {
                return a.proxy == challenge.proxy && a.realm == challenge.realm;
            });
        if (answered != attempt.answers.end() && (!challenge.stale || answered->count >= kMaxAnswersPerRealm)) {
            return false;
        }
        if (answered == attempt.answers.end() && ++realms > kMaxRealmsPerRequest) return false;
    }

    for (DigestChallenge& challenge : offered) {
        auto answered =
            std::find_if(attempt.answers.begin(), attempt.answers.end(), [&](const DigestAttempt::Answer& a) {
                return a.proxy == challenge.proxy && a.realm == challenge.realm;
            });
        if (answered == attempt.answers.end()) {
            answered = attempt.answers.insert(attempt.answers.end(), {challenge.proxy, challenge.realm, 0});
        }
        ++answered->count;

        auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.challenge.proxy == challenge.proxy && e.challenge.realm == challenge.realm;
        });
        if (entry == entries_.end()) {
            if (entries_.size() >= kMaxRealms) entries_.erase(entries_.begin());
            entries_.push_back({std::move(challenge), 0});
            continue;
        }
        // The count belongs to the nonce: a new one starts again at 1.
        if (entry->challenge.nonce != challenge.nonce) entry->nonceCount = 0;
        entry->challenge = std::move(challenge);
    }
    return true;
}

void DigestAuthenticator::authorize(SipMessage& request, const std::string& username, const std::string& password) {
    request.removeHeaders("Authorization");
    request.removeHeaders("Proxy-Authorization");
    const std::optional<SipCSeq> cseq = request.cseq();
    for (Entry& entry : entries_) {
        DigestCredentials credentials;
        credentials.username = username;
        credentials.password = password;
        credentials.method = cseq ? cseq->method : request.method;
        credentials.uri = request.requestUri.toString();
        credentials.nonceCount = ++entry.nonceCount;
        request.addHeader(entry.challenge.proxy ? "Proxy-Authorization" : "Authorization",
                          buildDigestAuthorization(entry.challenge, credentials));
    }
}

}  // namespace qvsip
