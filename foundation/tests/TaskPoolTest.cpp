#include "foundation/TaskPool.h"

#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvsip {
namespace {
namespace task_pool_test {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;

template <typename T>
bool ready(std::future<T>& f) {
    return f.wait_for(kBound) == std::future_status::ready;
}

TEST(TaskPool, ZeroThreadsStillStartsOneWorker) {
    TaskPool pool(0);
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.post([&] { ran.set_value(); });
    EXPECT_TRUE(ready(f));
}

// A user agent makes a pool at each start and most never get a job: its
// workers start with the jobs that find none idle, never more than its size.
TEST(TaskPool, WorkersStartWithTheJobsThatNeedThemUpToItsSize) {
    TaskPool pool(2);
    EXPECT_EQ(pool.workers(), 0u);
    std::promise<void> release, in1, in2, done3;
    auto releaseF = release.get_future().share();
    auto in1F = in1.get_future();
    auto in2F = in2.get_future();
    auto done3F = done3.get_future();
    pool.post([&, releaseF] {
        in1.set_value();
        releaseF.wait_for(kBound);
    });
    ASSERT_TRUE(ready(in1F));
    EXPECT_EQ(pool.workers(), 1u);
    pool.post([&, releaseF] {
        in2.set_value();
        releaseF.wait_for(kBound);
    });
    ASSERT_TRUE(ready(in2F));
    EXPECT_EQ(pool.workers(), 2u);
    pool.post([&] { done3.set_value(); });
    EXPECT_EQ(pool.pending(), 1u);
    EXPECT_EQ(pool.workers(), 2u);
    release.set_value();
    ASSERT_TRUE(ready(done3F));
    EXPECT_EQ(pool.workers(), 2u);
}

TEST(TaskPool, TwoWorkersRunTwoJobsAtOnce) {
    TaskPool pool(2);
    std::promise<void> a, b;
    auto af = a.get_future().share();
    auto bf = b.get_future().share();
    std::promise<void> done1, done2;
    auto d1 = done1.get_future();
    auto d2 = done2.get_future();
    // Each job waits for the other: only two concurrent workers finish both.
    pool.post([&, bf] {
        a.set_value();
        bf.wait_for(kBound);
        done1.set_value();
    });
    pool.post([&, af] {
        b.set_value();
        af.wait_for(kBound);
        done2.set_value();
    });
    ASSERT_TRUE(ready(d1));
    ASSERT_TRUE(ready(d2));
}

TEST(TaskPool, ThrowingJobIsLoggedAndTheWorkerGoesOn) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::mutex mutex;
    Logger::instance().setEchoToStderr(false);
    Logger::instance().setCallback([&](LogLevel level, const std::string& component, const std::string& message) {
        std::lock_guard lock(mutex);
        if (level == LogLevel::Error) seen.emplace_back(component, message);
    });
    {
        TaskPool pool(1);
        std::thread::id first, second;
        std::promise<void> done;
        auto f = done.get_future();
        pool.post([&] {
            first = std::this_thread::get_id();
            throw std::runtime_error("no route");
        });
        pool.post([&] {
            second = std::this_thread::get_id();
            done.set_value();
        });
        ASSERT_TRUE(ready(f));
        EXPECT_EQ(first, second);
    }
    Logger::instance().setCallback(nullptr);
    Logger::instance().setEchoToStderr(true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "TaskPool");
    EXPECT_EQ(seen[0].second, "task threw: no route");
}

TEST(TaskPool, PendingCountsQueuedJobsOnly) {
    TaskPool pool(1);
    std::promise<void> inside, release;
    auto insideF = inside.get_future();
    auto releaseF = release.get_future().share();
    pool.post([&, releaseF] {
        inside.set_value();
        releaseF.wait_for(kBound);
    });
    ASSERT_TRUE(ready(insideF));
    EXPECT_EQ(pool.pending(), 0u);
    pool.post([] {});
    pool.post([] {});
    EXPECT_EQ(pool.pending(), 2u);
    release.set_value();
}

// Counts how many of the dropped jobs were destroyed, and posts to the dying pool.
struct DropWitness {
    DropWitness(TaskPool* p, std::atomic<int>* d, std::promise<void>* a, int t)
        : pool(p), destroyed(d), allDropped(a), total(t) {}
    DropWitness(const DropWitness&) = delete;
    TaskPool* pool;
    std::atomic<int>* destroyed;
    std::promise<void>* allDropped;
    int total;
    ~DropWitness() {
        if (!pool) return;
        pool->post([] { ADD_FAILURE() << "posted during destruction and ran"; });
        if (++*destroyed == total) allDropped->set_value();
    }
};

TEST(TaskPool, DestroyingDropsQueuedJobsAndLaterPosts) {
    auto pool = std::make_unique<TaskPool>(1);
    std::promise<void> inside, release, allDropped;
    auto insideF = inside.get_future();
    auto releaseF = release.get_future().share();
    auto droppedF = allDropped.get_future();
    std::atomic<bool> runningFinished{false};
    pool->post([&, releaseF] {
        inside.set_value();
        releaseF.wait_for(kBound);
        runningFinished = true;
    });
    ASSERT_TRUE(ready(insideF));
    std::atomic<int> ran{0}, destroyed{0};
    for (int i = 0; i < 10; ++i) {
        auto witness = std::make_shared<DropWitness>(pool.get(), &destroyed, &allDropped, 10);
        pool->post([&ran, witness] { ++ran; });
    }
    std::thread destroyer([&] { pool.reset(); });
    // The queued jobs are destroyed (their destructors post, which must not
    // deadlock) before the running one is let go.
    ASSERT_TRUE(ready(droppedF));
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(runningFinished.load()); // a running job completes first
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), 10);
}

TEST(TaskPool, PoolDestroyedFromInsideItsOwnJobLeavesSafely) {
    auto pool = std::make_unique<TaskPool>(2);
    struct Witness {
        explicit Witness(std::promise<void>* g) : gone(g) {}
        Witness(const Witness&) = delete;
        std::promise<void>* gone;
        ~Witness() { gone->set_value(); }
    };
    std::promise<void> gone;
    auto goneF = gone.get_future();
    auto witness = std::make_shared<Witness>(&gone);
    std::promise<void> go;
    auto goF = go.get_future().share();
    pool->post([&pool, witness, goF] {
        goF.wait_for(kBound);
        pool.reset();
    });
    witness.reset();
    go.set_value();
    // The job, with the witness, is destroyed by its worker after the pool is
    // gone; under ASan a touch of the freed pool would show.
    ASSERT_TRUE(ready(goneF));
}

TEST(TaskPool, ManyProducersAllJobsRun) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(2);
        std::vector<std::thread> producers;
        std::promise<void> done;
        auto f = done.get_future();
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < 500; ++i)
                    pool.post([&] {
                        if (++ran == 2000) done.set_value();
                    });
            });
        }
        for (auto& p : producers) p.join();
        ASSERT_TRUE(ready(f));
    }
    EXPECT_EQ(ran.load(), 2000);
}

}  // namespace task_pool_test
} // namespace
} // namespace qvsip
