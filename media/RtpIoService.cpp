#include "media/RtpIoService.h"

#include <algorithm>
#include <string>

#include "foundation/Logger.h"
#include "foundation/Platform.h"
#include "foundation/SocketPoll.h"
#include "media/MediaTimerResolution.h"

namespace qvsip {
namespace {

RtpIoServiceConfig normalised(RtpIoServiceConfig config) {
    if (config.sessionsPerWorker == 0) config.sessionsPerWorker = 1;
    if (config.pollIntervalMs < 1) config.pollIntervalMs = 10;
    return config;
}

void logDebug(const std::string& message) {
    Logger& log = Logger::instance();
    if (log.shouldLog(LogLevel::Debug)) log.write(LogLevel::Debug, "RtpIo", message);
}

}  // namespace

RtpIoService::RtpIoService() : RtpIoService(RtpIoServiceConfig{}) {}

RtpIoService::RtpIoService(RtpIoServiceConfig config) : config_(normalised(config)) {}

RtpIoService::~RtpIoService() {
    std::vector<std::shared_ptr<Worker>> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
        assignments_.clear();
    }
    for (auto& worker : workers) worker->stop();
}

RtpIoService& RtpIoService::shared() {
    static RtpIoService service{RtpIoServiceConfig{32, 2, 10}};
    return service;
}

void RtpIoService::add(Handler* handler) {
    if (handler == nullptr) return;
    std::shared_ptr<Worker> worker;
    size_t startedWorkers = 0;
    {
        std::lock_guard lock(mutex_);
        if (assignments_.count(handler) != 0) return;
        for (const auto& candidate : workers_) {
            if (candidate->assigned < config_.sessionsPerWorker) {
                worker = candidate;
                break;
            }
        }
        if (!worker) {
            worker = Worker::create(config_);
            workers_.push_back(worker);
            startedWorkers = workers_.size();
        }
        ++worker->assigned;
        assignments_[handler] = worker;
    }
    // Logged outside the lock: a log callback may call back into the service.
    if (startedWorkers != 0) logDebug("started RTP worker thread #" + std::to_string(startedWorkers));
    {
        std::lock_guard lock(worker->mutex_);
        worker->handlers_.push_back(handler);
    }
    worker->wake_.notify_all();
}

void RtpIoService::remove(Handler* handler) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard lock(mutex_);
        auto it = assignments_.find(handler);
        if (it == assignments_.end()) return;
        worker = it->second;
        assignments_.erase(it);
    }
    {
        // Waits for a dispatch cycle in progress on another thread.
        std::unique_lock lock(worker->mutex_);
        auto& list = worker->handlers_;
        list.erase(std::remove(list.begin(), list.end(), handler), list.end());
        // The poll runs unlocked on the sockets collected before it: the caller
        // may close them once this returns, so wait until that poll is over.
        // Each wait is bounded by the poll's own time-out; the worker's thread
        // is never inside a poll while it runs a callback.
        const auto interval = std::chrono::milliseconds(worker->config_.pollIntervalMs);
        while (!worker->isWorkerThread() && worker->isPolling(handler)) worker->pollDone_.wait_for(lock, interval);
    }
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        if (--worker->assigned == 0 && !worker->isWorkerThread()) {
            auto it = std::find(workers_.begin(), workers_.end(), worker);
            if (it != workers_.end()) {
                workers_.erase(it);
                ended = true;
            }
        }
    }
    if (ended) worker->stop();
}

size_t RtpIoService::handlerCount() const {
    std::lock_guard lock(mutex_);
    return assignments_.size();
}

size_t RtpIoService::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::shared_ptr<RtpIoService::Worker> RtpIoService::Worker::create(const RtpIoServiceConfig& config) {
    std::shared_ptr<Worker> worker(new Worker(config));
    // The thread owns a reference until it leaves its loop.
    std::shared_ptr<Worker> self = worker;
    // thread_ and threadId_ are read on the thread only from callbacks, which
    // need a handler added under mutex_ after this returns.
    worker->thread_ = std::thread([self = std::move(self)]() mutable {
        self->run();
        self.reset();
    });
    worker->threadId_ = worker->thread_.get_id();
    return worker;
}

RtpIoService::Worker::Worker(const RtpIoServiceConfig& config) : config_(normalised(config)) {}

RtpIoService::Worker::~Worker() {
    stop();
    // Only reached with a joinable thread when the last reference went on the
    // worker's own thread, which is about to return.
    if (thread_.joinable()) thread_.detach();
}

void RtpIoService::Worker::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool RtpIoService::Worker::contains(Handler* handler) const {
    return std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end();
}

bool RtpIoService::Worker::isPolling(Handler* handler) const {
    return std::find(polling_.begin(), polling_.end(), handler) != polling_.end();
}

void RtpIoService::Worker::endPoll() {
    if (polling_.empty()) return;
    polling_.clear();
    pollDone_.notify_all();
}

void RtpIoService::Worker::run() {
    MediaTimerResolution timerResolution;
    if (!setCurrentThreadPriority(config_.priorityLevel)) logDebug("could not raise RTP worker thread priority");

    const auto interval = std::chrono::milliseconds(config_.pollIntervalMs);
    std::vector<UdpSocket*> sockets;
    std::vector<Handler*> owners;
    std::vector<Handler*> ticked;
    std::vector<bool> ready;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        if (handlers_.empty()) {
            wake_.wait_for(lock, interval * 10);
            continue;
        }
        sockets.clear();
        owners.clear();
        for (Handler* handler : handlers_) {
            const size_t before = sockets.size();
            handler->collectSockets(sockets);
            owners.insert(owners.end(), sockets.size() - before, handler);
        }
        polling_.assign(owners.begin(), owners.end());
        lock.unlock();

        int n = 0;
        if (!sockets.empty()) {
            n = pollReadable(sockets, config_.pollIntervalMs, ready);
        } else {
            std::this_thread::sleep_for(interval);
        }
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        lock.lock();
        endPoll();
        if (stop_) return;
        if (n > 0) {
            for (size_t i = 0; i < sockets.size() && !stop_; ++i) {
                if (ready[i] && contains(owners[i])) owners[i]->onReadable(sockets[i]);
            }
        }
        const auto now = RtpIoService::Clock::now();
        ticked = handlers_;
        for (Handler* handler : ticked) {
            if (stop_) break;
            if (contains(handler)) handler->tick(now);
        }
    }
}

}  // namespace qvsip
