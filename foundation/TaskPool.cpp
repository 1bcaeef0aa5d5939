#include "foundation/TaskPool.h"

#include "foundation/Logger.h"

#include <exception>
#include <string>

namespace qvsip {

TaskPool::TaskPool(unsigned threadCount) : state_(std::make_shared<State>()) {
    const unsigned count = threadCount == 0 ? 1 : threadCount;
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back(&TaskPool::workerLoop, state_);
}

TaskPool::~TaskPool() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        dropped.swap(state_->jobs);
    }
    dropped.clear(); // outside the lock: a job's destructor may post
    state_->wake.notify_all();
    const auto self = std::this_thread::get_id();
    for (std::thread& worker : workers_) {
        if (worker.get_id() == self) {
            // Destroyed from inside this worker's own job: it cannot wait for
            // itself; it keeps the state alive and leaves when the job returns.
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

void TaskPool::post(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stop) return; // job destroyed after the lock is released
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

unsigned TaskPool::pending() {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->jobs.size());
}

void TaskPool::workerLoop(std::shared_ptr<State> state) {
    State& s = *state;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
            if (s.stop) return;
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            if (Logger::instance().shouldLog(LogLevel::Error)) {
                Logger::instance().write(LogLevel::Error, "TaskPool", std::string("task threw: ") + e.what());
            }
        }
    }
}

} // namespace qvsip
