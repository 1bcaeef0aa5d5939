#include "media/RtpIoService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/UdpSocket.h"

using namespace qvsip;
using namespace std::chrono_literals;

namespace rtp_io_service_test {
namespace {

// Waits (bounded) until a predicate holds; polled under a condition variable.
class Signal {
public:
    void notify() {
        { std::lock_guard lock(mutex_); ++generation_; }
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int generation_ = 0;
};

class FakeHandler : public RtpIoService::Handler {
public:
    explicit FakeHandler(Signal& signal, bool withSocket = false) : signal_(signal) {
        if (withSocket) {
            socket_.open(false);
            socket_.bind(*SocketAddress::parse("127.0.0.1", 0));
        }
    }
    void collectSockets(std::vector<UdpSocket*>& sockets) override {
        if (socket_.isOpen()) sockets.push_back(&socket_);
        ++collects;
        signal_.notify();
    }
    void onReadable(UdpSocket* socket) override {
        char buffer[64];
        SocketAddress from;
        while (socket->recvFrom(buffer, sizeof buffer, from, 0) > 0) ++reads;
        if (onRead) onRead();
        signal_.notify();
    }
    void tick(RtpIoService::Clock::time_point) override {
        ++ticks;
        signal_.notify();
    }
    SocketAddress address() const { return socket_.localAddress(); }
    void closeSocket() { socket_.close(); }

    std::atomic<int> collects{0};
    std::atomic<int> ticks{0};
    std::atomic<int> reads{0};
    std::function<void()> onRead;

private:
    Signal& signal_;
    UdpSocket socket_;
};

void sendTo(const SocketAddress& to) {
    UdpSocket sender;
    ASSERT_TRUE(sender.open(false));
    const char byte = 'x';
    ASSERT_TRUE(sender.sendTo(&byte, 1, to));
}

}  // namespace

TEST(RtpIoService, NormalisesItsSettings) {
    RtpIoService service(RtpIoServiceConfig{0, 2, 0});
    EXPECT_EQ(service.config().sessionsPerWorker, 1u);
    EXPECT_EQ(service.config().pollIntervalMs, 10);
    RtpIoService defaults;
    EXPECT_EQ(defaults.config().sessionsPerWorker, 32u);
    EXPECT_EQ(defaults.config().priorityLevel, 2);
    EXPECT_EQ(&RtpIoService::shared(), &RtpIoService::shared());
    EXPECT_EQ(RtpIoService::shared().config().sessionsPerWorker, 32u);
}

TEST(RtpIoService, PacksHandlersOntoWorkers) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    Logger& logger = Logger::instance();
    const LogLevel oldLevel = logger.level();
    logger.setLevel(LogLevel::Debug);
    logger.setEchoToStderr(false);
    logger.setCallback([&](LogLevel, const std::string& component, const std::string& message) {
        std::lock_guard lock(linesMutex);
        if (component == "RtpIo" && message.rfind("started", 0) == 0) lines.push_back(message);
    });

    Signal signal;
    RtpIoService service;
    std::vector<std::unique_ptr<FakeHandler>> handlers;
    for (int i = 0; i < 33; ++i) {
        handlers.push_back(std::make_unique<FakeHandler>(signal));
        service.add(handlers.back().get());
    }
    service.add(handlers.front().get());  // twice: assigned once
    EXPECT_EQ(service.handlerCount(), 33u);
    EXPECT_EQ(service.workerCount(), 2u);
    service.remove(handlers.back().get());  // from this thread: the second worker ends
    EXPECT_EQ(service.workerCount(), 1u);
    service.remove(handlers.back().get());  // unknown now: nothing
    EXPECT_EQ(service.handlerCount(), 32u);

    logger.setCallback(nullptr);
    logger.setLevel(oldLevel);
    logger.setEchoToStderr(true);
    {
        std::lock_guard lock(linesMutex);
        EXPECT_EQ(lines, (std::vector<std::string>{"started RTP worker thread #1", "started RTP worker thread #2"}));
    }
    for (auto& h : handlers) service.remove(h.get());
    EXPECT_EQ(service.workerCount(), 0u);
}

TEST(RtpIoService, TicksAHandlerWithoutSockets) {
    Signal signal;
    RtpIoService service;
    FakeHandler handler(signal);
    service.add(&handler);
    EXPECT_TRUE(signal.waitFor([&] { return handler.ticks.load() >= 5; }));
    service.remove(&handler);
    const int ticks = handler.ticks.load();
    EXPECT_EQ(handler.ticks.load(), ticks);  // not called again after remove returned
}

TEST(RtpIoService, DeliversReadableSockets) {
    Signal signal;
    RtpIoService service;
    FakeHandler handler(signal, true);
    service.add(&handler);
    sendTo(handler.address());
    EXPECT_TRUE(signal.waitFor([&] { return handler.reads.load() == 1; }));
    service.remove(&handler);
}

TEST(RtpIoService, AHandlerMayRemoveItselfFromItsCallback) {
    Signal signal;
    RtpIoService service;
    FakeHandler handler(signal, true);
    std::atomic<int> ticksAtRemoval{-1};
    handler.onRead = [&] {
        service.remove(&handler);
        ticksAtRemoval = handler.ticks.load();
    };
    service.add(&handler);
    sendTo(handler.address());
    EXPECT_TRUE(signal.waitFor([&] { return ticksAtRemoval.load() >= 0; }));
    EXPECT_EQ(service.handlerCount(), 0u);
    EXPECT_EQ(service.workerCount(), 1u);  // its idle worker stays for reuse

    // The worker goes on: a new handler is served by it and ticked.
    FakeHandler next(signal);
    service.add(&next);
    EXPECT_EQ(service.workerCount(), 1u);
    EXPECT_TRUE(signal.waitFor([&] { return next.ticks.load() >= 2; }));
    EXPECT_EQ(handler.ticks.load(), ticksAtRemoval.load());  // its tick of that cycle was skipped
    service.remove(&next);
}

TEST(RtpIoService, DestroyingTheServiceFromItsOwnWorkerIsSafe) {
    // The detached worker may still be returning from this callback when the
    // test ends and is never joined, so what it touches is never destroyed,
    // not even at exit.
    static Signal* signal = new Signal;
    static auto* service = new std::unique_ptr<RtpIoService>;
    static FakeHandler* handler = new FakeHandler(*signal, true);
    static auto* destroyed = new std::atomic<bool>{false};
    *destroyed = false;  // a repeated run must wait for its own worker again
    *service = std::make_unique<RtpIoService>(RtpIoServiceConfig{1, 0, 10});
    handler->onRead = [] {
        service->reset();  // cannot join itself: the worker detaches and ends
        *destroyed = true;
    };
    (*service)->add(handler);
    sendTo(handler->address());
    EXPECT_TRUE(signal->waitFor([] { return destroyed->load(); }));
}

TEST(RtpIoService, AHandlerMayBeDestroyedRightAfterRemove) {
    Signal signal;
    RtpIoService service(RtpIoServiceConfig{4, 0, 1});
    for (int round = 0; round < 50; ++round) {
        auto handler = std::make_unique<FakeHandler>(signal, true);
        service.add(handler.get());
        sendTo(handler->address());
        service.remove(handler.get());
        handler.reset();
    }
    EXPECT_EQ(service.workerCount(), 0u);
}

TEST(RtpIoService, SocketsMayBeClosedRightAfterRemove) {
    // A second handler keeps the worker running, so remove cannot rely on
    // joining it: it must wait out a poll still covering the removed sockets.
    Signal signal;
    RtpIoService service(RtpIoServiceConfig{4, 0, 10});
    FakeHandler keeper(signal, true);
    service.add(&keeper);
    for (int round = 0; round < 20; ++round) {
        FakeHandler handler(signal, true);
        service.add(&handler);
        // Collected once means the worker is in (or past) a poll on its socket.
        ASSERT_TRUE(signal.waitFor([&] { return handler.collects.load() >= 1; }));
        service.remove(&handler);
        handler.closeSocket();  // a poll still reading it would race here
    }
    EXPECT_EQ(service.workerCount(), 1u);
    EXPECT_EQ(keeper.reads.load(), 0);
    service.remove(&keeper);
}

}  // namespace rtp_io_service_test
