#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvsip {

class UdpSocket;

// How a session gets its socket I/O.
enum class RtpIoMode : int32_t {
    Shared = 0,     // the configured service, or RtpIoService::shared
    Dedicated = 1,  // a private service with one worker while the session runs
    None = 2,       // the owner calls RtpSession::pollOnce
};

struct RtpIoServiceConfig {
    uint64_t sessionsPerWorker = 32;  // 0 becomes 1
    int32_t priorityLevel = 2;        // 2 time-critical, 1 highest, else normal
    int32_t pollIntervalMs = 10;      // below 1 becomes 10
};

// A small pool of worker threads that poll the UDP sockets of RTP sessions,
// hand readable sockets to their owners and tick every owner once per cycle.
// A worker serves up to sessionsPerWorker handlers; a new worker starts only
// when all are full, and a worker ends when its last handler is removed.
// Thread: add, remove and the counts from any thread. Handlers are called on
// their worker's thread with its recursive mutex held, so a callback may call
// add or remove; remove waits for the worker's current cycle, including a poll
// still running on the removed handler's sockets.
// Owner: whoever made it; RtpIoService::shared lives until process exit.
// Destroying it stops and joins its workers.
class RtpIoService {
public:
    using Clock = std::chrono::steady_clock;

    // The objects a worker serves; not owned: call remove before destroying one.
    class Handler {
    public:
        virtual ~Handler() = default;
        // Appends the handler's open sockets; called once per cycle.
        virtual void collectSockets(std::vector<UdpSocket*>& sockets) = 0;
        // One of the handler's sockets is readable or reports an error.
        virtual void onReadable(UdpSocket* socket) = 0;
        // Once per cycle, after the cycle's reads.
        virtual void tick(Clock::time_point now) = 0;
    };

    class Worker;

    RtpIoService();
    explicit RtpIoService(RtpIoServiceConfig config);
    ~RtpIoService();
    RtpIoService(const RtpIoService&) = delete;
    RtpIoService& operator=(const RtpIoService&) = delete;

    static RtpIoService& shared();

    // Registering a handler twice assigns it once.
    void add(Handler* handler);
    // When this returns on a thread other than the handler's worker, the
    // handler is not called again and its sockets are no longer polled, so
    // they may be closed. Unknown handlers are ignored.
    void remove(Handler* handler);

    size_t handlerCount() const;
    size_t workerCount() const;
    const RtpIoServiceConfig& config() const { return config_; }

private:
    RtpIoServiceConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Worker>> workers_;
    std::map<Handler*, std::shared_ptr<Worker>> assignments_;
};

// One worker thread of an RtpIoService.
// Thread: its own; stop from any thread. The thread keeps the object alive
// until it has left its loop, so a worker destroyed from one of its own
// callbacks (which cannot join itself) detaches and exits without touching
// freed memory.
class RtpIoService::Worker {
public:
    static std::shared_ptr<Worker> create(const RtpIoServiceConfig& config);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Sets the stop flag, wakes the thread and joins it unless called on it.
    void stop();
    bool isWorkerThread() const { return std::this_thread::get_id() == threadId_; }

    // Changed only under the service's mutex.
    uint64_t assigned = 0;

private:
    friend class RtpIoService;
    explicit Worker(const RtpIoServiceConfig& config);
    void run();
    bool contains(Handler* handler) const;
    bool isPolling(Handler* handler) const;
    void endPoll();

    RtpIoServiceConfig config_;
    std::recursive_mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Handler*> handlers_;
    bool stop_ = false;
    // The handlers whose sockets the poll in progress covers (empty between
    // polls); pollDone_ is notified when it ends. Guarded by mutex_.
    std::vector<Handler*> polling_;
    std::condition_variable_any pollDone_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace qvsip
