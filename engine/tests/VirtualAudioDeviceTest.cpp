#include "engine/audio/VirtualAudioDevice.h"

#include "engine/audio/PacingSchedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qvsoftphone {
namespace {
namespace virtual_audio_device_test {

using namespace std::chrono_literals;

// Counts calls and lets the test wait, boundedly, for a number of them.
class Counter {
public:
    void hit() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds bound = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(VirtualAudioDevice, DescribesItself) {
    VirtualAudioDevice device({}, {});
    EXPECT_EQ(device.name(), "virtual (no hardware)");
    EXPECT_EQ(device.latencyMs(), 0);
    EXPECT_FALSE(device.isRunning());
}

TEST(VirtualAudioDevice, BlocksOfTenMillisecondsOnAnAbsoluteSchedule) {
    VirtualAudioDevice device({}, {});
    Counter captured, played;
    std::atomic<bool> wrongSize{false};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.start(
        8000,
        [&](const short*, size_t n) {
            if (n != 80) wrongSize = true;
            captured.hit();
        },
        [&](short*, size_t n) {
            if (n != 80) wrongSize = true;
            played.hit();
        }));
    EXPECT_TRUE(device.isRunning());
    ASSERT_TRUE(captured.waitFor(30));
    ASSERT_TRUE(played.waitFor(30));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    device.stop();
    EXPECT_FALSE(device.isRunning());
    EXPECT_FALSE(wrongSize);
    // The pacing never runs ahead of its schedule: round k starts no earlier
    // than k * 10 ms after the first.
    EXPECT_GE(elapsed, 290ms);
}

// A device held for 2 s (a stopped process, a debugger, a starved machine)
// goes on at its pace afterwards instead of running the rounds it missed back
// to back. Judged by rounds against the steady clock, which holds however
// loaded the machine: the schedule starts again no earlier than the hold's
// end, so the n-th round after it starts no earlier than (n - 1) x 10 ms
// later; a few rounds of slack stand for timers that wake a little early.
TEST(VirtualAudioDevice, AfterAHoldTheMissedRoundsAreNotSentAsABurst) {
    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    bool holdNext = false;
    bool holding = false;
    bool released = false;
    int afterHold = 0;
    VirtualAudioDevice device({}, {});
    ASSERT_TRUE(device.start(
        8000,
        [&](const short*, size_t) {
            std::unique_lock lock(mutex);
            ++rounds;
            if (holdNext) {
                holdNext = false;
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
                return;
            }
            if (released) ++afterHold;
            changed.notify_all();
        },
        {}));
    // A failed assertion leaves with the device released, so that it stops.
    const std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) {
        std::lock_guard release(mutex);
        released = true;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return rounds >= 3; }));
    holdNext = true;
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
    lock.unlock();
    // The stall itself: 200 rounds of 10 ms pass while the device is held.
    std::this_thread::sleep_for(2s);
    lock.lock();
    const auto releasedAt = std::chrono::steady_clock::now();
    released = true;
    changed.notify_all();
    constexpr int kCounted = 50;
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return afterHold >= kCounted; }));
    const auto elapsed = std::chrono::steady_clock::now() - releasedAt;
    const int counted = afterHold;
    lock.unlock();
    device.stop();
    const auto paced = static_cast<int>(elapsed / 10ms) + 1;
    EXPECT_LE(counted, paced + PacingSchedule::kCatchUpRounds + 1)
        << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms after the hold";
}

TEST(VirtualAudioDevice, OtherRatesGetTheirTenMillisecondBlocks) {
    VirtualAudioDevice device({}, {});
    std::atomic<size_t> size{0};
    Counter calls;
    device.start(
        48000,
        [&](const short*, size_t n) {
            size = n;
            calls.hit();
        },
        {});
    ASSERT_TRUE(calls.waitFor(1));
    device.stop();
    EXPECT_EQ(size, 480u);
}

TEST(VirtualAudioDevice, EmptySourceCapturesSilenceAndSinkGetsPlayout) {
    std::mutex mutex;
    std::vector<short> sunk;
    VirtualAudioDevice device({}, [&](const short* pcm, size_t n) {
        std::lock_guard lock(mutex);
        sunk.assign(pcm, pcm + n);
    });
    Counter calls;
    std::atomic<bool> nonZero{false};
    device.start(
        8000,
        [&](const short* pcm, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (pcm[i] != 0) nonZero = true;
        },
        [&](short* out, size_t n) {
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<short>(i + 1);
            calls.hit();
        });
    ASSERT_TRUE(calls.waitFor(3));
    device.stop();
    EXPECT_FALSE(nonZero);
    std::lock_guard lock(mutex);
    ASSERT_EQ(sunk.size(), 80u);
    EXPECT_EQ(sunk[0], 1);
    EXPECT_EQ(sunk[79], 80);
}

TEST(VirtualAudioDevice, SourceFeedsTheCaptureCallback) {
    VirtualAudioDevice device([](short* out, size_t n) { std::fill(out, out + n, short{1234}); }, {});
    Counter calls;
    std::atomic<bool> wrong{false};
    device.start(
        8000,
        [&](const short* pcm, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (pcm[i] != 1234) wrong = true;
            calls.hit();
        },
        {});
    ASSERT_TRUE(calls.waitFor(3));
    device.stop();
    EXPECT_FALSE(wrong);
}

TEST(VirtualAudioDevice, RestartRunsTheNewCallbacksOnly) {
    VirtualAudioDevice device({}, {});
    Counter first, second;
    device.start(8000, [&](const short*, size_t) { first.hit(); }, {});
    ASSERT_TRUE(first.waitFor(2));
    device.stop();
    const int firstTotal = first.count();
    device.start(8000, [&](const short*, size_t) { second.hit(); }, {});
    ASSERT_TRUE(second.waitFor(3));
    device.stop();
    EXPECT_EQ(first.count(), firstTotal);

    // start while running stops the old pacing thread first.
    Counter third;
    device.start(8000, [&](const short*, size_t) { second.hit(); }, {});
    ASSERT_TRUE(second.waitFor(5));
    device.start(8000, [&](const short*, size_t) { third.hit(); }, {});
    const int secondTotal = second.count();
    ASSERT_TRUE(third.waitFor(3));
    EXPECT_EQ(second.count(), secondTotal);
    device.stop();
}

TEST(VirtualAudioDevice, StopReturnsAfterTheLastCallback) {
    VirtualAudioDevice device({}, {});
    std::atomic<bool> inside{false};
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopped{false};
    Counter calls;
    device.start(
        8000,
        [&](const short*, size_t) {
            inside = true;
            if (stopped) ++afterStop;
            calls.hit();
            // A slow callback: stop has to wait for it.
            std::this_thread::sleep_for(15ms);
            inside = false;
        },
        {});
    ASSERT_TRUE(calls.waitFor(2));
    device.stop();
    stopped = true;
    EXPECT_FALSE(inside);
    EXPECT_EQ(afterStop, 0);
}

TEST(VirtualAudioDevice, DestroyingARunningDeviceEndsItsThreadAndCallbacks) {
    Counter calls;
    std::weak_ptr<int> watch;
    {
        auto holder = std::make_shared<int>(0);
        watch = holder;
        VirtualAudioDevice device({}, {});
        device.start(8000, [&calls, holder](const short*, size_t) { calls.hit(); }, {});
        holder.reset();
        ASSERT_TRUE(calls.waitFor(2));
        EXPECT_FALSE(watch.expired());
    }
    // The pacing thread has ended and released its copy of the callback.
    EXPECT_TRUE(watch.expired());
}

}  // namespace virtual_audio_device_test
} // namespace
} // namespace qvsoftphone
