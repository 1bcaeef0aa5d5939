#pragma once

// A listener that records the message reports of a user agent: received
// messages and the outcome of each sent one. Waits are bounded.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ua/UserAgentListener.h"

namespace qvsip::test {

// Base is the listener whose other reports are kept as well (a plain
// UserAgentListener, or one that records calls).
template <class Base>
class MessageRecorder : public Base {
public:
    struct Result {
        int status = 0;
        std::string reason;
    };

    void onMessage(const MessageInfo& message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
        changed_.notify_all();
    }
    void onMessageResult(int messageId, int status, const std::string& reason) override {
        {
            std::lock_guard lock(mutex_);
            results_.emplace(messageId, Result{status, reason});
            ++resultCount_;
        }
        changed_.notify_all();
    }

    std::optional<Result> waitResult(int messageId, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return results_.count(messageId) != 0; })) return std::nullopt;
        return results_.find(messageId)->second;
    }
    std::optional<MessageInfo> waitMessage(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return messages_.size() >= n; })) return std::nullopt;
        return messages_[n - 1];
    }
    size_t resultCount() const {
        std::lock_guard lock(mutex_);
        return resultCount_;
    }
    size_t messageCount() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MessageInfo> messages_;
    std::multimap<int, Result> results_;
    size_t resultCount_ = 0;
};

}  // namespace qvsip::test
