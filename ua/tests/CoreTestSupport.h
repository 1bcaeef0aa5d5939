#pragma once

// Helpers of the core and facade tests: a gate that holds the user agent's
// loop busy, and a log capture over every component.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedRegistrar.h"
#include "foundation/EventLoop.h"
#include "foundation/Logger.h"
#include "ua/UserAgent.h"

namespace qvsip::test {

// Holds the loop inside one task until opened (or until its bound passes), so
// what is posted meanwhile waits in the queue.
class LoopGate {
public:
    explicit LoopGate(EventLoop& loop) {
        auto released = release_.get_future().share();
        std::promise<void> entered;
        auto inside = entered.get_future();
        loop.post([released, entered = std::make_shared<std::promise<void>>(std::move(entered))] {
            entered->set_value();
            released.wait_for(std::chrono::seconds(20));
        });
        inside.wait_for(std::chrono::seconds(20));
    }
    ~LoopGate() { open(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    void open() {
        if (!opened_) release_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> release_;
    bool opened_ = false;
};

// Every log line of every component at the given level and above.
class AllLogs {
public:
    explicit AllLogs(LogLevel level) {
        Logger& log = Logger::instance();
        oldLevel_ = log.level();
        log.setLevel(level);
        log.setEchoToStderr(false);
        log.setCallback([this](LogLevel, const std::string& component, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(component + ": " + text);
        });
    }
    ~AllLogs() {
        Logger& log = Logger::instance();
        log.setCallback({});
        log.setLevel(oldLevel_);
        log.setEchoToStderr(true);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    LogLevel oldLevel_ = LogLevel::Info;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A registrar that accepts every REGISTER, and a started agent whose line 1
// has registered with it (`ready` tells whether it did).
struct RegisteredAgent {
    RegisteredAgent()
        : registrar([](const SipMessage& request, int) { return std::vector<SipMessage>{accept(request)}; }),
          ua(loopbackConfig()),
          listener(std::make_shared<RecordingListener>()) {
        ua.setListener(listener);
        ready = ua.start() && ua.addLine(lineTo(registrar.hostPort())) == 1 &&
                listener->waitFor(1).state == RegistrationState::Registered;
    }

    ScriptedRegistrar registrar;
    UserAgent ua;
    std::shared_ptr<RecordingListener> listener;
    bool ready = false;
};

}  // namespace qvsip::test
