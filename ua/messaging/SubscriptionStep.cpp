#include "ua/messaging/SubscriptionStep.h"

namespace qvsip {

namespace {

using Step = SubscriptionStep;

struct AnswerRow {
    int low;
    int high;
    Step initial;
    Step refresh;
    const char* reason;
};

// RFC 6665 4.1.2.1 and 4.1.2.2; the first row that holds the status counts.
// Only the listed codes end a refreshed subscription; after any other failure
// (a time-out, 500, 503 ...) it stays valid until the expiry last agreed.
constexpr AnswerRow kAnswerRows[] = {
    {200, 299, Step::Go, Step::Go, ""},
    {423, 423, Step::RetryMinExpires, Step::RetryMinExpires, "rejected"},
    {481, 481, Step::End, Step::Restart, "rejected"},
    {489, 489, Step::End, Step::End, "bad-event"},
    {404, 405, Step::End, Step::End, "rejected"},
    {410, 410, Step::End, Step::End, "rejected"},
    {416, 416, Step::End, Step::End, "rejected"},
    {480, 485, Step::End, Step::End, "rejected"},
    {501, 501, Step::End, Step::End, "rejected"},
    {604, 604, Step::End, Step::End, "rejected"},
    {300, 699, Step::End, Step::RefreshLater, "rejected"},
};

struct TerminationRow {
    std::string_view reason;
    Step step;
};

// RFC 6665 4.1.3. No reason, or one we do not know, ends it as "terminated".
constexpr TerminationRow kTerminationRows[] = {
    {"deactivated", Step::Restart}, {"timeout", Step::Restart},  {"probation", Step::RestartLater},
    {"giveup", Step::RestartLater}, {"rejected", Step::End},     {"noresource", Step::End},
    {"invariant", Step::End},
};

}  // namespace

SubscriptionRule subscribeAnswerRule(int status, bool refresh) {
    for (const AnswerRow& row : kAnswerRows) {
        if (status >= row.low && status <= row.high) return {refresh ? row.refresh : row.initial, row.reason};
    }
    return {Step::End, "rejected"};
}

SubscriptionRule terminationRule(std::string_view reason) {
    for (const TerminationRow& row : kTerminationRows) {
        if (row.reason == reason) return {row.step, row.reason.data()};
    }
    return {Step::End, "terminated"};
}

}  // namespace qvsip
