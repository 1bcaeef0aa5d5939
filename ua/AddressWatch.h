#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/SocketAddress.h"

namespace qvsip {

// How often the host's addresses are read while the user agent runs: a move
// to another network is noticed within this, and after the process was held
// (a laptop's sleep) at the first tick after it goes on.
inline constexpr std::chrono::milliseconds kAddressWatchPeriod{2000};
// The addresses watched: the host's usable ones (localInterfaceAddresses),
// IPv6 too; loopback never leaves.
inline constexpr bool kWatchesLoopback = false;
inline constexpr bool kWatchesIpv6 = true;

// Watches the host's usable addresses on a thread of its own: reads them once
// at the start and then every period, and reports a change of the set (what
// left it, and what it holds now) to `onChange`. A read that finds the same
// set costs nothing more, and so does one that failed (no memory or
// descriptors for it): it is not a host without addresses. The read blocks briefly at times (the adapter list
// of Windows), so it runs neither on the loop nor on the pool that resolves
// names: a slow read holds up only the next one.
// Thread: start and stop on the owner's thread; the source and onChange run
// on the watch's thread.
// Owner: UserAgent::Impl, for one run. Destroying it stops and joins the
// thread; onChange never runs afterwards.
class AddressWatch {
public:
    // nullopt when the read failed: the set is taken as unchanged.
    using Source = std::function<std::optional<std::vector<SocketAddress>>()>;
    using Change = std::function<void(std::vector<SocketAddress> gone, std::vector<SocketAddress> current)>;

    AddressWatch(Source source, std::chrono::milliseconds period, Change onChange);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    void start();
    void stop();

    static bool holds(const std::vector<SocketAddress>& list, const SocketAddress& address);
    // What left `before` in `after`, in the order of `before`.
    static std::vector<SocketAddress> gone(const std::vector<SocketAddress>& before,
                                           const std::vector<SocketAddress>& after);
    // Whether the two hold the same addresses, in whatever order.
    static bool sameSet(const std::vector<SocketAddress>& a, const std::vector<SocketAddress>& b);
    // Whether an address (port 0) has left the host: reported in `gone`, or
    // of the kind watched and not in `current` (the watch's first read may
    // have missed it, a link coming up a moment late). Loopback and
    // link-local addresses, which are not watched, leave only when reported.
    static bool hasLeft(const SocketAddress& address, const std::vector<SocketAddress>& gone,
                        const std::vector<SocketAddress>& current);

private:
    void run();

    Source source_;
    const std::chrono::milliseconds period_;
    Change onChange_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qvsip
