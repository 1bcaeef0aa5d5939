#pragma once

namespace qvsip {

// Keeps the system timer fine enough for 10 ms media cycles while it lives.
// Windows schedules sleeps and waits on a ~15.6 ms tick by default; this raises
// it to 1 ms (timeBeginPeriod) and restores it on destruction. Elsewhere the
// timers are already fine and this does nothing.
// Thread: any; each RTP worker thread holds one while it runs.
class MediaTimerResolution {
public:
    MediaTimerResolution();
    ~MediaTimerResolution();
    MediaTimerResolution(const MediaTimerResolution&) = delete;
    MediaTimerResolution& operator=(const MediaTimerResolution&) = delete;

    // True when the finer resolution is in force.
    bool raised() const { return raised_; }

private:
    bool raised_ = false;
};

}  // namespace qvsip
