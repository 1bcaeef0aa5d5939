#include "foundation/HostLookupCache.h"

#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"

namespace qvsip {

std::shared_ptr<HostLookup> HostLookup::answered(std::optional<SocketAddress> address) {
    auto lookup = std::make_shared<HostLookup>();
    lookup->finish(std::move(address));
    return lookup;
}

bool HostLookup::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::optional<SocketAddress> HostLookup::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

bool HostLookup::waitFor(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, bound, [this] { return done_; });
}

void HostLookup::finish(std::optional<SocketAddress> address) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        address_ = std::move(address);
    }
    finished_.notify_all();
}

struct HostLookupCache::State {
    using Key = std::pair<std::string, AddressFamily>;
    struct Entry {
        std::optional<SocketAddress> address;  // the last one the name gave
        Clock::time_point answeredAt{};
        bool answered = false;
        bool lastFailed = false;
        std::shared_ptr<HostLookup> running;
    };
    struct Job {
        Key key;
        std::shared_ptr<HostLookup> lookup;
    };

    State(LookupFunction f, Settings s, std::function<Clock::time_point()> c)
        : lookup(std::move(f)), settings(s), clock(std::move(c)) {}

    const LookupFunction lookup;
    const Settings settings;
    const std::function<Clock::time_point()> clock;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<Key, Entry> entries;
    std::deque<Job> jobs;
    bool workerStarted = false;
    bool stop = false;
};

HostLookupCache::HostLookupCache()
    : HostLookupCache([](const std::string& host, AddressFamily family) {
          return SocketAddress::resolve(host, 0, family);
      }) {}

HostLookupCache::HostLookupCache(LookupFunction lookup, Settings settings, std::function<Clock::time_point()> clock)
    : state_(std::make_shared<State>(std::move(lookup), settings,
                                     clock ? std::move(clock) : [] { return Clock::now(); })) {}

HostLookupCache::~HostLookupCache() {
    std::deque<State::Job> unstarted;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        unstarted.swap(state_->jobs);
    }
    state_->wake.notify_all();
    for (auto& job : unstarted) job.lookup->finish(std::nullopt);
}

std::shared_ptr<HostLookup> HostLookupCache::lookup(const std::string& host, AddressFamily family) {
    State& s = *state_;
    const Clock::time_point now = s.clock();
    std::shared_ptr<HostLookup> result;
    std::shared_ptr<HostLookup> failed;
    {
        std::lock_guard lock(s.mutex);
        const State::Key key{host, family};
        auto found = s.entries.find(key);
        if (found == s.entries.end()) {
            if (s.entries.size() >= s.settings.maxNames) {
                for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
                    if (!it->second.running) {
                        s.entries.erase(it);
                        break;
                    }
                }
            }
            found = s.entries.emplace(key, State::Entry{}).first;
        }
        State::Entry& entry = found->second;
        if (entry.running) return entry.address ? HostLookup::answered(entry.address) : entry.running;
        const auto keep = entry.lastFailed ? s.settings.retryAfter : s.settings.refreshAfter;
        if (entry.answered && now - entry.answeredAt < keep) return HostLookup::answered(entry.address);

        entry.running = std::make_shared<HostLookup>();
        result = entry.address ? HostLookup::answered(entry.address) : entry.running;
        if (!s.workerStarted && !s.stop) {
            try {
                std::thread(&HostLookupCache::workerLoop, state_).detach();
                s.workerStarted = true;
            } catch (const std::system_error& e) {
                if (Logger::instance().shouldLog(LogLevel::Error)) {
                    Logger::instance().write(LogLevel::Error, "DNS", std::string("cannot start a worker: ") + e.what());
                }
            }
        }
        if (s.workerStarted) {
            s.jobs.push_back({key, entry.running});
        } else {
            // Nothing can look it up: the name counts as one that gave nothing.
            failed = entry.running;
            entry.running.reset();
            entry.answered = true;
            entry.lastFailed = true;
            entry.answeredAt = now;
        }
    }
    if (failed) {
        failed->finish(std::nullopt);
    } else {
        s.wake.notify_one();
    }
    return result;
}

void HostLookupCache::workerLoop(std::shared_ptr<State> state) {
    State& s = *state;
    for (;;) {
        State::Job job;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
            if (s.stop) return;
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        std::optional<SocketAddress> address;
        try {
            address = s.lookup(job.key.first, job.key.second);
        } catch (const std::exception&) {
            address.reset();
        }
        bool gone = false;
        {
            std::lock_guard lock(s.mutex);
            // The cache has gone, and with it, perhaps, what its clock reads.
            gone = s.stop;
            auto found = s.entries.find(job.key);
            if (!gone && found != s.entries.end() && found->second.running == job.lookup) {
                State::Entry& entry = found->second;
                entry.running.reset();
                entry.answered = true;
                entry.answeredAt = s.clock();
                entry.lastFailed = !address;
                if (address) entry.address = address;
            }
        }
        job.lookup->finish(std::move(address));
        if (gone) return;
    }
}

}  // namespace qvsip
