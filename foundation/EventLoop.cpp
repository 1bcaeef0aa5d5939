#include "foundation/EventLoop.h"

#include "foundation/Logger.h"
#include "foundation/ThreadId.h"

#include <exception>

namespace qvsip {

namespace {

// Waits are cut into pieces no longer than this, so a timer held at the end of
// the clock never asks the platform for a wait it cannot represent.
constexpr std::chrono::hours kLongestWait{1};

// A bound for negative delays, far enough back that earlier-due ordering holds
// for every sensible delay and near enough that now - kFarPast cannot overflow.
constexpr std::chrono::milliseconds kFarPast = std::chrono::hours(24 * 365 * 100);

void runLogged(const EventLoop::Task& task, const std::string& loopName, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        if (Logger::instance().shouldLog(LogLevel::Error)) {
            Logger::instance().write(LogLevel::Error, "EventLoop",
                                     loopName + ": " + what + " threw: " + e.what());
        }
    }
}

} // namespace

EventLoop::EventLoop(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

EventLoop::~EventLoop() {
    stop();
    std::deque<Task> tasks;
    std::map<TimerKey, Task> timers;
    {
        std::lock_guard lock(state_->mutex);
        tasks.swap(state_->tasks);
        timers.swap(state_->timers);
        state_->dueTimes.clear();
    }
    // tasks and timers are destroyed here, outside the lock.
}

void EventLoop::start() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.running.load()) return;
    s.stopping = false;
    ++s.generation;
    if (!s.threadInside) s.loopThreadId.store(0);
    s.running.store(true, std::memory_order_release);
    thread_ = std::thread(&EventLoop::run, state_, s.generation);
}

void EventLoop::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // A stop already under way on another thread finishes the job.
        if (!s.running.load() || s.stopping) return;
        s.stopping = true;
    }
    s.wake.notify_all();

    if (thread_.get_id() == std::this_thread::get_id()) {
        // Called from a task: the thread cannot wait for itself. It holds its
        // own reference to the state and leaves when that task returns.
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }

    std::deque<Task> tasks;
    std::map<TimerKey, Task> timers;
    {
        std::lock_guard lock(s.mutex);
        s.running.store(false, std::memory_order_release);
        tasks.swap(s.tasks);
        timers.swap(s.timers);
        s.dueTimes.clear();
    }
    // Discarded unrun, outside the lock: a destructor here may post or
    // schedule, and an invoke() waiting on one of them gets a broken promise.
}

bool EventLoop::isLoopThread() const {
    return state_->running.load(std::memory_order_acquire) &&
           state_->loopThreadId.load(std::memory_order_acquire) == currentThreadId();
}

void EventLoop::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_all();
}

void EventLoop::postWhileRunning(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->running.load()) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_all();
}

std::uint64_t EventLoop::schedule(std::chrono::milliseconds delay, Task task) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const Clock::time_point now = Clock::now();
    Clock::time_point due;
    // Saturate instead of overflowing the clock: a delay past its end would
    // wrap into the past and fire at once.
    if (delay.count() >= 0) {
        const milliseconds room = duration_cast<milliseconds>(Clock::time_point::max() - now);
        due = delay >= room ? Clock::time_point::max() : now + delay;
    } else {
        // Any past instant is simply due; only keep the arithmetic in range.
        due = delay < -kFarPast ? now - kFarPast : now + delay;
    }

    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextTimerId++;
        state_->timers.emplace(TimerKey{due, id}, std::move(task));
        state_->dueTimes.emplace(id, due);
    }
    state_->wake.notify_all();
    return id;
}

bool EventLoop::cancel(std::uint64_t id) {
    Task discarded;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->dueTimes.find(id);
        if (found == state_->dueTimes.end()) return false;
        auto timer = state_->timers.find(TimerKey{found->second, id});
        if (timer != state_->timers.end()) {
            discarded = std::move(timer->second);
            state_->timers.erase(timer);
        }
        state_->dueTimes.erase(found);
    }
    return true; // discarded is destroyed here, outside the lock
}

void EventLoop::run(std::shared_ptr<State> state, std::uint64_t generation) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    auto mustLeave = [&] { return s.stopping || s.generation != generation; };

    // A thread released by a stop from inside its task may still be running
    // that task: never run beside it.
    s.wake.wait(lock, [&] { return !s.threadInside || mustLeave(); });
    if (mustLeave()) return;
    s.threadInside = true;
    s.loopThreadId.store(currentThreadId(), std::memory_order_release);

    // Tasks run in a row while the first timer was due.
    std::size_t streak = 0;
    while (!mustLeave()) {
        bool timerDue = false;
        Clock::time_point now{};
        if (!s.timers.empty()) {
            now = Clock::now();
            timerDue = s.timers.begin()->first.first <= now;
        }
        if (!s.tasks.empty() && (!timerDue || streak < kTasksBeforeDueTimers)) {
            streak = timerDue ? streak + 1 : 0;
            Task task = std::move(s.tasks.front());
            s.tasks.pop_front();
            lock.unlock();
            runLogged(task, s.name, "task");
            task = nullptr; // destroyed before the lock is taken again
            lock.lock();
            continue;
        }
        if (s.timers.empty()) {
            s.wake.wait(lock);
            continue;
        }
        if (!timerDue) {
            const Clock::time_point due = s.timers.begin()->first.first;
            const Clock::time_point limit = now + kLongestWait;
            s.wake.wait_until(lock, due < limit ? due : limit);
            continue;
        }
        // With no task waiting one timer runs, so a task it posts still goes
        // before the next timer. Past the streak every timer due now and armed
        // before this turn runs; one it arms anew waits for the next turn, so
        // a timer that re-arms itself at once cannot starve the tasks either.
        const bool turn = !s.tasks.empty();
        const std::uint64_t armedBefore = s.nextTimerId;
        streak = 0;
        do {
            auto first = s.timers.begin();
            Task timer = std::move(first->second);
            s.dueTimes.erase(first->first.second);
            s.timers.erase(first);
            lock.unlock();
            runLogged(timer, s.name, "timer");
            timer = nullptr;
            lock.lock();
        } while (turn && !mustLeave() && !s.timers.empty() && s.timers.begin()->first.first <= now &&
                 s.timers.begin()->first.second < armedBefore);
    }

    s.threadInside = false;
    lock.unlock();
    s.wake.notify_all(); // a newer thread may be waiting for this one to leave
}

} // namespace qvsip
