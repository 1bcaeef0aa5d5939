#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvsip {

// Worker threads for blocking jobs (DNS, ICE gathering) kept off the event
// loop. Jobs start in posting order; with several workers they may finish in
// any order. Each job posts its own completion wherever it belongs. A worker
// starts with a job that finds none idle, up to the pool's size: a pool that
// gets no job costs no thread (a user agent makes one at each start).
// Thread: post(), pending() and workers() from any thread; jobs run on the
// workers. The mutex is never held while a job runs or is destroyed.
// Owner: whoever made it. Destroying it drops the queued jobs unrun, lets running
// jobs finish and joins the workers; destroyed from inside one of its own jobs,
// that worker is released and touches only state it shares ownership of.
class TaskPool {
public:
    using Job = std::function<void()>;

    // At most max(threadCount, 1) workers; none starts before the first job.
    explicit TaskPool(unsigned threadCount);
    ~TaskPool();

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues a job; once the pool is stopping the job is dropped silently.
    void post(Job job);

    // Jobs queued and not yet taken by a worker.
    unsigned pending();

    // Workers started so far.
    unsigned workers();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        unsigned idle = 0; // workers waiting for a job
        bool stop = false;
    };

    static void workerLoop(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    const unsigned limit_;
    std::vector<std::thread> workers_; // guarded by state_->mutex
};

} // namespace qvsip
