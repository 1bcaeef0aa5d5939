#include "foundation/TaskPool.h"

#include "foundation/Logger.h"

#include <exception>
#include <string>
#include <system_error>

namespace qvsip {

TaskPool::TaskPool(unsigned threadCount)
    : state_(std::make_shared<State>()), limit_(threadCount == 0 ? 1 : threadCount) {
    workers_.reserve(limit_);
}

TaskPool::~TaskPool() {
    std::deque<Job> dropped;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        dropped.swap(state_->jobs);
        workers.swap(workers_);
    }
    dropped.clear(); // outside the lock: a job's destructor may post
    state_->wake.notify_all();
    const auto self = std::this_thread::get_id();
    for (std::thread& worker : workers) {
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
    std::string failure;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stop) return; // job destroyed after the lock is released
        state_->jobs.push_back(std::move(job));
        if (state_->jobs.size() > state_->idle && workers_.size() < limit_) {
            try {
                workers_.emplace_back(&TaskPool::workerLoop, state_);
            } catch (const std::system_error& e) {
                // The job stays queued for a worker that runs or starts later.
                failure = e.what();
            }
        }
    }
    state_->wake.notify_one();
    if (!failure.empty() && Logger::instance().shouldLog(LogLevel::Error)) {
        Logger::instance().write(LogLevel::Error, "TaskPool", "cannot start a worker: " + failure);
    }
}

unsigned TaskPool::pending() {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->jobs.size());
}

unsigned TaskPool::workers() {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(workers_.size());
}

void TaskPool::workerLoop(std::shared_ptr<State> state) {
    State& s = *state;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(s.mutex);
            ++s.idle;
            s.wake.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
            --s.idle;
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
