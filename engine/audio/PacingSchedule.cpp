#include "engine/audio/PacingSchedule.h"

namespace qvsoftphone {

PacingSchedule::PacingSchedule(Clock::duration period, Clock::time_point start) : period_(period), due_(start) {}

PacingSchedule::Clock::time_point PacingSchedule::next(Clock::time_point now) {
    due_ += period_;
    if (now - due_ > period_ * kCatchUpRounds) due_ = now;
    return due_;
}

} // namespace qvsoftphone
