#pragma once

// What the tests of the flat interface share: a callback that copies every
// event record, and a handle on a virtual device that goes at the end of the
// test.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/flat/Softphone.h"
#include "engine/flat/SoftphoneHandle.h"

namespace qvsoftphone::test {

// Copies of the records the callback received.
struct Record {
    SoftphoneEvent event;
    std::string text1, text2, text3;
};

struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Record> records;
    std::function<void(const SoftphoneEvent&)> hook;

    static void callback(void* context, const SoftphoneEvent* event) {
        auto* self = static_cast<Collector*>(context);
        // Texts are never null.
        Record record{*event, event->text1, event->text2, event->text3};
        std::function<void(const SoftphoneEvent&)> hook;
        {
            std::lock_guard lock(self->mutex);
            self->records.push_back(record);
            hook = self->hook;
        }
        self->changed.notify_all();
        if (hook) hook(*event);
    }
    // Events keep coming on the engine's threads (the audio device's start
    // among them), so every read takes the lock.
    std::vector<Record> all() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::vector<Record> of(int type) {
        std::lock_guard lock(mutex);
        std::vector<Record> out;
        for (const auto& r : records)
            if (r.event.type == type) out.push_back(r);
        return out;
    }
    bool waitFor(int type, size_t n = 1) {
        return waitUntil([&](const std::vector<Record>& all) {
            return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                     [&](const Record& r) { return r.event.type == type; })) >= n;
        });
    }
    // Waits (bounded) until the records so far satisfy the condition.
    bool waitUntil(const std::function<bool(const std::vector<Record>&)>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return condition(records); });
    }
    void setHook(std::function<void(const SoftphoneEvent&)> next) {
        std::lock_guard lock(mutex);
        hook = std::move(next);
    }
};

// A handle with its collector, destroyed at the end of the test.
struct Flat {
    Collector collector;
    SoftphoneHandle* handle = softphoneCreateVirtual(&Collector::callback, &collector);
    ~Flat() { softphoneDestroy(handle); }
    SoftphoneEngine& engine() { return handle->engine; }
    SoftphoneConfig config() { return engine().impl()->configCopy(); }
};

inline SoftphoneStartConfig loopbackStart() {
    SoftphoneStartConfig start{};
    start.user = "alice";
    start.logLevel = 2;
    return start;
}

} // namespace qvsoftphone::test
