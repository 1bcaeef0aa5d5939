#pragma once

#include <chrono>

namespace qvsoftphone {

// The rounds of a paced thread on an absolute schedule: time spent in a round
// does not add up as drift, and a round that ran late is followed by shorter
// waits until the schedule has caught up. A schedule more than a few rounds
// behind (the process was stopped, the machine slept or starved the thread)
// starts again from now: the rounds it missed are gone rather than run back
// to back, which would send the whole stall's audio at once.
// Thread: one at a time (the paced thread); no locks.
// Owner: the paced loop.
class PacingSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // How many rounds behind the schedule may fall and still catch up.
    static constexpr int kCatchUpRounds = 5;

    // The first round is due at `start`.
    PacingSchedule(Clock::duration period, Clock::time_point start);

    // Ends the round due last, as the clock reads `now`: the time the next
    // round is due (at or before `now`: at once).
    Clock::time_point next(Clock::time_point now);

private:
    Clock::duration period_;
    Clock::time_point due_;
};

} // namespace qvsoftphone
