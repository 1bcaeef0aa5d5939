#pragma once

#include <cstdint>
#include <string_view>

namespace qvsip {

// What a client subscription does after an answer to its SUBSCRIBE or a
// terminating NOTIFY (RFC 6665 sections 4.1.2 and 4.1.3).
enum class SubscriptionStep {
    Go,                // accepted: goes on as agreed
    RetryMinExpires,   // at once again, asking for the Min-Expires interval
    RefreshLater,      // still valid until the expiry last agreed: refreshed again before then
    Restart,           // a new subscription at once (after retry-after when given)
    RestartLater,      // a new subscription after retry-after, or after a pause
    End,               // over, not retried
};

// A step and the reason an end reports.
struct SubscriptionRule {
    SubscriptionStep step = SubscriptionStep::End;
    const char* reason = "";
};

// The rule for the final answer `status` to an initial or refreshing
// SUBSCRIBE; a transaction without an answer counts as 408.
SubscriptionRule subscribeAnswerRule(int status, bool refresh);

// The rule for "Subscription-State: terminated" with that reason (lower case,
// may be empty).
SubscriptionRule terminationRule(std::string_view reason);

// Restarts and retries one failing stretch of a subscription may make; the
// stretch ends when an active or pending NOTIFY shows it works again.
inline constexpr int32_t kMaxSubscriptionRetries = 3;

// The pause before a new subscription after probation or giveup without
// retry-after, and the longest pause before refreshing again after a failed
// refresh without Retry-After.
inline constexpr int64_t kSubscriptionRetryPauseMs = 30000;

}  // namespace qvsip
