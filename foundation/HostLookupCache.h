#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/SocketAddress.h"

namespace qvsip {

// The answer to one name lookup, given or still to come.
// Thread: any; everything is guarded by its own mutex, which is never held
// while anything else is locked or called.
// Owner: shared by the cache, its worker and whoever waits for the answer.
class HostLookup {
public:
    // An answer known already (an empty address: the name gave none).
    static std::shared_ptr<HostLookup> answered(std::optional<SocketAddress> address);

    bool done() const;
    // The address once done; empty before, and when the name gave none.
    std::optional<SocketAddress> address() const;
    // Waits at most `bound` for the answer; whether it came.
    bool waitFor(std::chrono::milliseconds bound) const;
    // The first call gives the answer; later ones are ignored.
    void finish(std::optional<SocketAddress> address);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool done_ = false;
    std::optional<SocketAddress> address_;
};

// How long a HostLookupCache keeps what it learnt.
struct HostLookupSettings {
    std::chrono::milliseconds refreshAfter{std::chrono::minutes(5)};
    // After a lookup that gave nothing.
    std::chrono::milliseconds retryAfter{std::chrono::seconds(30)};
    // Names kept; past it an entry not being looked up gives way.
    size_t maxNames = 16;
};

// Host names looked up off the caller's path and kept for the lookups that
// follow: a name is asked once, an address it gave serves until it is
// refreshed in the background (the old one serving meanwhile, and on when the
// refresh fails), and a name that gave nothing is asked again only after a
// while. A caller never waits for the resolver here; it gets the answer at
// once or a HostLookup to wait on for as long as it can afford.
// Thread: any. One worker of its own, started with the first lookup, runs the
// lookups one at a time and stays for the next; it is detached and keeps the
// state it shares alive, so a lookup the resolver holds for seconds delays
// nobody's destruction (the worker leaves once that lookup returns).
// Owner: whoever made it, shared with the users that outlive a call.
// Destroying it answers the lookups not yet started with no address.
class HostLookupCache {
public:
    using Clock = std::chrono::steady_clock;
    // Returns the host's address of the family (any port), or nothing.
    using LookupFunction = std::function<std::optional<SocketAddress>(const std::string& host, AddressFamily family)>;

    using Settings = HostLookupSettings;

    // The system resolver (SocketAddress::resolve), asking for one family only.
    HostLookupCache();
    explicit HostLookupCache(LookupFunction lookup, Settings settings = {},
                             std::function<Clock::time_point()> clock = {});
    ~HostLookupCache();

    HostLookupCache(const HostLookupCache&) = delete;
    HostLookupCache& operator=(const HostLookupCache&) = delete;

    // The address of `host` in `family` (port 0 or as the lookup gave it):
    // answered at once when known (also while a refresh runs), else the
    // lookup under way, shared with every caller asking meanwhile.
    std::shared_ptr<HostLookup> lookup(const std::string& host, AddressFamily family);

private:
    struct State;
    static void workerLoop(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace qvsip
