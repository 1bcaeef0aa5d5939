/*
 * Polls an address source on its own thread and reports when the set it returns differs from the
 * last one known. run() keeps that set as a local, so only the stop flag is shared, under mutex_.
 * The static helpers compare lists by membership and hold no state.
 */
#include "ua/AddressWatch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/NetworkInterface.h"

namespace qvsip {

bool AddressWatch::holds(const std::vector<SocketAddress>& list, const SocketAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

AddressWatch::AddressWatch(Source source, std::chrono::milliseconds period, Change onChange)
    : source_(std::move(source)), period_(period), onChange_(std::move(onChange)) {}

AddressWatch::~AddressWatch() { stop(); }

void AddressWatch::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the thread exists, so a watch that was stopped can be started again.
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void AddressWatch::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread cannot miss it between testing the flag and going to
        // sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<SocketAddress> AddressWatch::gone(const std::vector<SocketAddress>& before,
                                              const std::vector<SocketAddress>& after) {
    std::vector<SocketAddress> left;
    for (const SocketAddress& address : before) {
        // The second test drops duplicates: before {A, A, B} and after {B} give {A}.
        if (!holds(after, address) && !holds(left, address)) left.push_back(address);
    }
    return left;
}

bool AddressWatch::sameSet(const std::vector<SocketAddress>& a, const std::vector<SocketAddress>& b) {
    return gone(a, b).empty() && gone(b, a).empty();
}

bool AddressWatch::hasLeft(const SocketAddress& address, const std::vector<SocketAddress>& gone,
                           const std::vector<SocketAddress>& current) {
    return holds(gone, address) ||
           (isUsableLocalAddress(address, kWatchesLoopback, kWatchesIpv6) && !holds(current, address));
}

void AddressWatch::run() {
    std::vector<SocketAddress> known = source_().value_or(std::vector<SocketAddress>{});
    std::unique_lock lock(mutex_);
    while (true) {
        // The steady clock runs on while the process is held, so a wait that
        // began before a stop ends at once when it goes on.
        if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
        // Unlocked while the source and onChange run, so stop() can set its flag meanwhile; its
        // join still waits for them.
        lock.unlock();
        std::optional<std::vector<SocketAddress>> now = source_();
        if (now && !sameSet(known, *now)) {
            std::vector<SocketAddress> left = gone(known, *now);
            // Copied before the next line moves the list out.
            known = *now;
            onChange_(std::move(left), std::move(*now));
        }
        lock.lock();
    }
}

}  // namespace qvsip
