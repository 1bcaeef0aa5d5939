#include "engine/audio/PacingSchedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvsoftphone {
namespace {
namespace pacing_schedule_test {

using namespace std::chrono_literals;
using Clock = PacingSchedule::Clock;

struct ScheduleCase {
    const char* name;
    // Milliseconds after the start at which each round ends, and when the
    // schedule then has the next one due.
    std::vector<std::int64_t> endsAt;
    std::vector<std::int64_t> nextDue;
};

TEST(PacingSchedule, LateRoundsCatchUpAndALongStallStartsAgainFromNowTable) {
    static_assert(PacingSchedule::kCatchUpRounds == 5, "the rows below are 5 rounds of 10 ms");
    const ScheduleCase cases[] = {
        {"rounds on time", {1, 11, 21}, {10, 20, 30}},
        {"callbacks that take part of the round do not drift", {9, 19, 29}, {10, 20, 30}},
        {"a round 25 ms late is caught up with the rounds after it at once", {35, 35, 36, 36, 41},
         {10, 20, 30, 40, 50}},
        {"a schedule exactly 5 rounds behind still catches up", {60, 60, 60}, {10, 20, 30}},
        {"one more ms behind starts again from now", {61, 61, 62}, {61, 71, 81}},
        {"a 2 s stall: one round at once, then the rhythm again", {2000, 2000, 2011, 2021}, {2000, 2010, 2020, 2030}},
        {"a stall in the middle of a run", {1, 11, 2021, 2022, 2031}, {10, 20, 2021, 2031, 2041}},
        {"a stall after a small catch-up", {35, 35, 900, 901}, {10, 20, 900, 910}},
    };
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.endsAt.size(), c.nextDue.size());
        const Clock::time_point start{std::chrono::seconds(1000)};
        PacingSchedule schedule(10ms, start);
        for (std::size_t i = 0; i < c.endsAt.size(); ++i) {
            const Clock::time_point due = schedule.next(start + std::chrono::milliseconds(c.endsAt[i]));
            EXPECT_EQ(due - start, std::chrono::milliseconds(c.nextDue[i])) << "round " << i;
        }
    }
}

// However long the stall, the rounds run at once after it are the one due
// now and no more: a thread held 61 s sends no 61 s of audio.
TEST(PacingSchedule, AfterAStallOfAnyLengthOneRoundRunsAtOnce) {
    for (const auto stall : {100ms, 1000ms, 61000ms, 3600000ms}) {
        SCOPED_TRACE(stall.count());
        const Clock::time_point start{std::chrono::seconds(1000)};
        PacingSchedule schedule(10ms, start);
        const Clock::time_point now = start + stall;
        int atOnce = 0;
        while (schedule.next(now) <= now && atOnce < 1000000) ++atOnce;
        EXPECT_EQ(atOnce, 1);
    }
}

}  // namespace pacing_schedule_test
} // namespace
} // namespace qvsoftphone
