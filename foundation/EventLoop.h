#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qvsip {

// One named thread that runs posted tasks one at a time in posting order, and
// one-shot timers in the order of their due times (ids break ties). Queued
// tasks run before due timers, but while a timer is due at most
// kTasksBeforeDueTimers tasks run in a row; then every timer due by then has
// its turn, so a steady flood of posts cannot hold back retransmissions and
// refreshes.
// Thread: every method may be called from any thread; tasks and timers run on
// the loop thread. One mutex guards the queue and the timers and is never held
// while a task, a timer or a destructor of either runs, so they may post,
// schedule and cancel freely.
// Owner: whoever made it. Destroying it stops the loop and destroys every
// remaining task and timer unrun. Stopped or destroyed from inside one of its
// own tasks, the loop thread is released and ends when that task returns,
// touching only state it shares ownership of.
class EventLoop {
public:
    using Task = std::function<void()>;

    // Tasks run in a row while a timer is due before the due timers run.
    static constexpr std::size_t kTasksBeforeDueTimers = 64;

    explicit EventLoop(std::string name);
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the loop thread; nothing while running. Tasks and timers left
    // from before run. A thread released by a stop from inside a task finishes
    // that task before the new thread runs anything.
    void start();

    // Ends the loop thread (waits for it, or releases it when called on the
    // loop thread itself) and discards every queued task and pending timer.
    void stop();

    bool isLoopThread() const;

    // Queues a task; it runs after every task queued before it. A task posted
    // while the loop is stopped waits for the next start.
    void post(Task task);
    // Queues the task only while the loop runs, checked under the lock, and
    // otherwise destroys it unrun: for work a stopped loop must not keep, and
    // for invoke(), whose caller would wait for a loop that never comes (it
    // gets a broken promise instead).
    void postWhileRunning(Task task);

    // Arms a one-shot timer and returns its id (from 1, never reused). A delay
    // of 0 or less is due at once but still waits for the queued tasks (up to
    // kTasksBeforeDueTimers of them); a delay beyond the clock's range is held
    // until the end of the clock.
    std::uint64_t schedule(std::chrono::milliseconds delay, Task task);
    std::uint64_t schedule(std::int64_t delayMs, Task task) {
        return schedule(std::chrono::milliseconds(delayMs), std::move(task));
    }

    // Removes a pending timer unrun; false when the id is unknown, 0, already
    // fired, cancelled or running.
    bool cancel(std::uint64_t id);

    // Runs the callable on the loop thread and returns its result or re-throws
    // its exception in the caller (blocking it until then). Runs inline on the loop thread itself and
    // when the loop is not running. When stop() discards the task the caller
    // gets std::future_error (broken promise).
    template <typename F>
    auto invoke(F&& callable) -> std::invoke_result_t<F&>;

private:
    using Clock = std::chrono::steady_clock;
    using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

    // Everything the loop thread touches lives here, shared by the object and
    // each of its threads, so a thread released by stop() outlives the object.
    struct State {
        explicit State(std::string n) : name(std::move(n)) {}
        const std::string name;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        std::map<TimerKey, Task> timers;
        std::map<std::uint64_t, Clock::time_point> dueTimes;
        std::uint64_t nextTimerId = 1;
        bool stopping = false;
        // Each start begins a new generation; a thread of an older generation
        // leaves as soon as it looks.
        std::uint64_t generation = 0;
        // True while some thread runs the loop body; a new thread waits for a
        // released old one to leave before it runs anything.
        bool threadInside = false;
        std::atomic<bool> running{false};
        std::atomic<std::uint32_t> loopThreadId{0};
    };

    static void run(std::shared_ptr<State> state, std::uint64_t generation);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

template <typename F>
auto EventLoop::invoke(F&& callable) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (!state_->running.load(std::memory_order_acquire) || isLoopThread()) return callable();

    // The caller takes the value or the exception out of `outcome` before it
    // lets go of it, so an exception object is released on the caller's
    // thread. `work` lives only with the posted task; destroyed unrun (the
    // task discarded by stop()), it still ends the caller's wait, and the
    // broken-promise error is made on the caller's own thread.
    using Stored = std::conditional_t<std::is_void_v<Result>, bool,
                                      std::conditional_t<std::is_reference_v<Result>,
                                                         std::remove_reference_t<Result>*, Result>>;
    struct Outcome {
        std::optional<Stored> value;
        std::exception_ptr error;
        bool ran = false;
    };
    struct Work {
        explicit Work(F&& f) : callable(std::forward<F>(f)) {}
        ~Work() { done.set_value(); }
        std::decay_t<F> callable;
        std::promise<void> done;
    };
    auto outcome = std::make_shared<Outcome>();
    auto work = std::make_shared<Work>(std::forward<F>(callable));
    std::future<void> done = work->done.get_future();
    postWhileRunning([outcome, work = std::move(work)] {
        try {
            if constexpr (std::is_void_v<Result>) {
                work->callable();
                outcome->value.emplace(true);
            } else if constexpr (std::is_reference_v<Result>) {
                outcome->value.emplace(&work->callable());
            } else {
                outcome->value.emplace(work->callable());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->ran = true;
    });
    done.wait();
    if (!outcome->ran) throw std::future_error(std::future_errc::broken_promise);
    if (outcome->error) std::rethrow_exception(std::exchange(outcome->error, nullptr));
    if constexpr (std::is_void_v<Result>) {
        return;
    } else if constexpr (std::is_reference_v<Result>) {
        return static_cast<Result>(**outcome->value);
    } else {
        return std::move(*outcome->value);
    }
}

} // namespace qvsip
