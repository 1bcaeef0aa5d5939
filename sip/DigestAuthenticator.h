#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SipMessage.h"
#include "sip/Digest.h"

namespace qvsip {

// What one request has answered on its way: the realms it answered a
// challenge of (and how often), across the copies sent with new CSeqs.
struct DigestAttempt {
    struct Answer {
        bool proxy = false;
        std::string realm;
        int32_t count = 0;
        bool operator==(const Answer&) const = default;
    };
    std::vector<Answer> answers;
    bool operator==(const DigestAttempt&) const = default;
};

// The client side of digest authentication for the requests of one scope (a
// line's registration, a call and its dialog, one out-of-dialog request):
// the challenges answered so far, one per realm and header (RFC 3261 section
// 22.3), each with the count of requests sent with its nonce (RFC 2617
// section 3.2.2, RFC 7616 section 3.4).
// Thread: whoever owns it; a value without threads or I/O.
class DigestAuthenticator {
public:
    // Takes the challenges of a 401 or 407 to a request whose answers so far
    // `attempt` holds. True when the request is to go again: each challenge
    // is new to it (of a few realms at most), or says its nonce went stale
    // (a few times at most). False when the response is no challenge, offers
    // none we can answer, or repeats one the request answered already (the
    // credentials are refused: RFC 2617 section 3.2.1).
    bool takeChallenges(const SipMessage& response, DigestAttempt& attempt);

    // Replaces the request's Authorization and Proxy-Authorization with an
    // answer to every challenge kept, each advancing its nonce count.
    void authorize(SipMessage& request, const std::string& username, const std::string& password);

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        DigestChallenge challenge;
        uint32_t nonceCount = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace qvsip
