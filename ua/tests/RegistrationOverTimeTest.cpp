// Registration over hours of a registrar's bad spells, on a clock the test
// moves: each armed delay is skipped by running the line's timer at once and
// moving the binding's end closer by as much, and a REGISTER the registrar
// leaves unanswered takes its 64 x T1 of 500 ms. What the registrar receives,
// and when, and what the phone shows while the binding runs and after it ran
// out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScriptedRegistrar.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {
namespace {
namespace registration_over_time_test {

using namespace std::chrono_literals;
using test::answer;
using Line = UserAgent::Impl::Line;
using Clock = std::chrono::steady_clock;

// A silent registrar's REGISTER times out after 64 x T1 with the usual T1.
constexpr int kTimeoutSeconds = 32;
constexpr int kGrantedSeconds = 120;

enum class Says { Accept, Refuse403, ChallengeAgain, Fail500, Busy503For10, Silent };

// From `from` seconds on, the registrar says this, until the next spell.
struct Spell {
    int from;
    Says says;
};

struct Report {
    int at;
    RegistrationState state;
    int status;
};

bool operator==(const Report& a, const Report& b) {
    return a.at == b.at && a.state == b.state && a.status == b.status;
}

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{" << r.at << " s, " << toString(r.state) << ", " << r.status << "}";
}

constexpr RegistrationState kRegistered = RegistrationState::Registered;
constexpr RegistrationState kFailed = RegistrationState::Failed;

struct Case {
    const char* name;
    std::vector<Spell> spells;
    // The moments REGISTERs reach the registrar, in seconds from the first.
    std::vector<int> sentAt;
    std::vector<Report> reports;
    // The registrar held no binding of ours for a while.
    bool ranOut;
};

const Case kCases[] = {
    {"403 for an hour, then twice more after a success",
     {{0, Says::Accept}, {60, Says::Refuse403}, {3600, Says::Accept}, {3800, Says::Refuse403}, {4000, Says::Accept}},
     {0, 90, 150, 270, 510, 990, 1950, 3750, 3840, 3900, 4020},
     {{0, kRegistered, 200},
      {90, kFailed, 403},
      {150, kFailed, 403},
      {270, kFailed, 403},
      {510, kFailed, 403},
      {990, kFailed, 403},
      {1950, kFailed, 403},
      {3750, kRegistered, 200},
      {3840, kFailed, 403},
      {3900, kFailed, 403},
      {4020, kRegistered, 200}},
     true},
    {"401 again without stale for an hour",
     {{0, Says::Accept}, {60, Says::ChallengeAgain}, {3600, Says::Accept}},
     {0, 90, 90, 150, 150, 270, 270, 510, 510, 990, 990, 1950, 1950, 3750},
     {{0, kRegistered, 200},
      {90, kFailed, 401},
      {150, kFailed, 401},
      {270, kFailed, 401},
      {510, kFailed, 401},
      {990, kFailed, 401},
      {1950, kFailed, 401},
      {3750, kRegistered, 200}},
     true},
    {"500 to a refresh for 10 s",
     {{0, Says::Accept}, {60, Says::Fail500}, {100, Says::Accept}},
     {0, 90, 105, 195},
     {{0, kRegistered, 200}, {105, kRegistered, 200}, {195, kRegistered, 200}},
     false},
    {"500 to a refresh past the binding",
     {{0, Says::Accept}, {60, Says::Fail500}, {200, Says::Accept}},
     {0, 90, 105, 112, 117, 177, 237},
     {{0, kRegistered, 200}, {117, kFailed, 500}, {177, kFailed, 500}, {237, kRegistered, 200}},
     true},
    {"503 with Retry-After 10 to a refresh",
     {{0, Says::Accept}, {60, Says::Busy503For10}, {95, Says::Accept}},
     {0, 90, 100, 190},
     {{0, kRegistered, 200}, {100, kRegistered, 200}, {190, kRegistered, 200}},
     false},
    // The refresh goes half a minute before the end, its time-out comes later.
    {"no answer to a refresh for a minute",
     {{0, Says::Accept}, {60, Says::Silent}, {150, Says::Accept}},
     {0, 90, 152},
     {{0, kRegistered, 200}, {120, kFailed, 408}, {122, kFailed, 408}, {152, kRegistered, 200}},
     true},
};

std::string challenge(int index) {
    return "Digest realm=\"velmora.test\", nonce=\"n" + std::to_string(index) + "\", qop=\"auth\", algorithm=MD5";
}

// Stamps each report with the moment of the test's clock.
class StampingListener : public UserAgentListener {
public:
    explicit StampingListener(const std::atomic<int>& now) : now_(now) {}
    void onRegistrationState(int, RegistrationState state, int status, const std::string&) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({now_.load(), state, status});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    const std::atomic<int>& now_;
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// One row: a line granted 120 s, a registrar that follows the spells, and a
// clock in seconds that jumps from one armed delay to the next.
class Rig {
public:
    explicit Rig(const Case& c) : case_(c) {
        ua_.setListener(listener_);
        registrar_.setScript([this](const SipMessage& request, int index) { return answer(request, index); });
    }

    void run() {
        ASSERT_TRUE(ua_.start());
        lineId_ = ua_.addLine(test::lineTo(registrar_.hostPort(), kGrantedSeconds));
        const int until = case_.sentAt.back();
        for (int step = 0; step < 64; ++step) {
            ASSERT_TRUE(settled()) << "no outcome at " << now_.load() << " s";
            if (now_.load() >= until) break;
            const int64_t delayMs = test::armedDelayMs(ua_, lineId_);
            ASSERT_GT(delayMs, 0);
            advance(static_cast<int>(delayMs / 1000));
            test::fireLineTimer(ua_, lineId_);
        }
    }

    std::vector<int> sentAt() const {
        std::lock_guard lock(mutex_);
        return sentAt_;
    }
    std::vector<Report> reports() const { return listener_->reports(); }
    bool ranOut() const {
        std::lock_guard lock(mutex_);
        return ranOut_;
    }
    // Moments the phone showed Registered while the registrar held no binding.
    std::vector<int> shownWithoutBinding() const {
        std::lock_guard lock(mutex_);
        return shownWithoutBinding_;
    }

private:
    Says saysAt(int now) const {
        Says says = Says::Accept;
        for (const Spell& spell : case_.spells)
            if (now >= spell.from) says = spell.says;
        return says;
    }

    std::vector<SipMessage> answer(const SipMessage& request, int index) {
        const int now = now_.load();
        {
            std::lock_guard lock(mutex_);
            sentAt_.push_back(now);
        }
        switch (saysAt(now)) {
            case Says::Accept: {
                std::lock_guard lock(mutex_);
                if (boundUntil_ > 0 && now > boundUntil_) ranOut_ = true;
                boundUntil_ = now + kGrantedSeconds;
                return {test::accept(request)};
            }
            case Says::Refuse403: return {test::answer(request, 403)};
            case Says::ChallengeAgain: return {test::answer(request, 401, {{"WWW-Authenticate", challenge(index)}})};
            case Says::Fail500: return {test::answer(request, 500)};
            case Says::Busy503For10: return {test::answer(request, 503, {{"Retry-After", "10"}})};
            case Says::Silent:
                // The time-out is 64 x T1 away: the clock passes it now, before
                // the agent's shorter one runs out.
                advance(kTimeoutSeconds);
                return {};
        }
        return {};
    }

    // The line's outcome is in: a refresh, retry or failure timer is armed.
    bool settled() {
        const auto end = Clock::now() + 10s;
        while (test::armedDelayMs(ua_, lineId_) == 0) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        checkShown();
        return true;
    }

    // Moves the clock on: the line's binding comes closer by as much, and
    // ends on the way when it is due, its report stamped with that moment.
    void advance(int seconds) {
        const int from = now_.load();
        auto& core = *ua_.core();
        core.loop.invoke([&] {
            Line& line = *core.findLine(lineId_);
            if (line.boundUntil == Clock::time_point{}) return 0;
            const auto left = std::chrono::ceil<std::chrono::seconds>(line.boundUntil - Clock::now()).count();
            if (left <= seconds) {
                now_.store(from + static_cast<int>(std::max<int64_t>(left, 0)));
                line.boundUntil = Clock::now();
                core.onBindingEnd(lineId_);
            } else {
                line.boundUntil -= std::chrono::seconds(seconds);
            }
            return 0;
        });
        now_.store(from + seconds);
    }

    void checkShown() {
        const auto reports = listener_->reports();
        std::lock_guard lock(mutex_);
        if (!reports.empty() && reports.back().state == RegistrationState::Registered && now_.load() >= boundUntil_)
            shownWithoutBinding_.push_back(now_.load());
    }

    const Case& case_;
    std::atomic<int> now_{0};
    std::shared_ptr<StampingListener> listener_ = std::make_shared<StampingListener>(now_);
    UserAgent ua_{test::loopbackConfig()};
    // Stops before the agent goes: its script moves the agent's clock.
    test::ScriptedRegistrar registrar_;
    int lineId_ = -1;
    mutable std::mutex mutex_;
    std::vector<int> sentAt_;
    int boundUntil_ = 0;
    bool ranOut_ = false;
    std::vector<int> shownWithoutBinding_;
};

// RFC 3261 sections 10.2.4, 21.4.4 and 21.5, RFC 2617 section 3.2.1: refused
// credentials are not sent every minute for ever, and a passing failure of a
// refresh is retried while the binding still runs.
TEST(RegistrationOverTime, OutcomesOfTheRegistrarsBadSpells) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Rig rig(c);
        rig.run();
        EXPECT_EQ(rig.sentAt(), c.sentAt);
        EXPECT_EQ(rig.reports(), c.reports);
        EXPECT_EQ(rig.ranOut(), c.ranOut);
        EXPECT_TRUE(rig.shownWithoutBinding().empty());
    }
}

}  // namespace registration_over_time_test
}  // namespace
}  // namespace qvsip
