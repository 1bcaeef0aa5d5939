#pragma once

// Helpers shared by the transport tests: a log capture and bounded waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"

namespace qvsip::test {

// Collects every log line of the given component while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string component = "Transport", LogLevel level = LogLevel::Debug)
        : component_(std::move(component))
    {
        auto& log = Logger::instance();
        oldLevel_ = log.level();
        log.setLevel(level);
        log.setEchoToStderr(false);
        log.setCallback([this](LogLevel lvl, const std::string& comp, const std::string& text) {
            if (comp != component_) return;
            std::lock_guard lock(mutex_);
            lines_.push_back({lvl, text});
        });
    }
    ~LogCapture()
    {
        auto& log = Logger::instance();
        log.setCallback({});
        log.setLevel(oldLevel_);
        log.setEchoToStderr(true);
    }

    struct Line {
        LogLevel level;
        std::string text;
    };

    std::vector<Line> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t count(LogLevel level, const std::string& fragment) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& line : lines_) {
            if (line.level == level && line.text.find(fragment) != std::string::npos) ++n;
        }
        return n;
    }
    bool has(LogLevel level, const std::string& fragment) const { return count(level, fragment) > 0; }

private:
    std::string component_;
    LogLevel oldLevel_ = LogLevel::Info;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Polls a condition until it holds or the bound passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A thread-safe list that handlers on transport threads append to.
template <typename T>
class Inbox {
public:
    void push(T value)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    // Waits (bounded) until at least n items arrived; true when they did.
    bool waitFor(size_t n, std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return items_.size() >= n; });
    }
    std::vector<T> items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

} // namespace qvsip::test
