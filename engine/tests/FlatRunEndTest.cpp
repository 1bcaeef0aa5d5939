// How a run of the flat interface ends: every call the host was told of is
// reported Terminated, once, before the shutdown returns; no recording outlives
// the run; a shutdown asked for inside an event is carried out; push values
// set while a run starts reach it; and all of that from two threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "EngineTestSupport.h"
#include "FlatTestSupport.h"
#include "RecordingTestUtil.h"

namespace qvsoftphone {
namespace {
namespace flat_run_end_test {

using namespace test;
using qvsip::SipMessage;
using qvsip::test::ScriptedRegistrar;

constexpr int kTerminated = static_cast<int>(CallState::Terminated);
constexpr int kConnected = static_cast<int>(CallState::Connected);

bool isCallRecord(const Record& r) {
    return r.event.type == SoftphoneEventIncomingCall || r.event.type == SoftphoneEventCallState ||
           r.event.type == SoftphoneEventCallUpdated;
}

// Empty when every call the records told of was reported Terminated exactly
// once after it was told of; else the first call that was not. Ids begin at 1
// again in every run, so a Terminated call may come back as a new one.
std::string everyCallEndedOnce(const std::vector<Record>& records) {
    std::set<int> live;
    for (const Record& r : records) {
        if (!isCallRecord(r)) continue;
        const int id = r.event.callId;
        if (r.event.type == SoftphoneEventCallState && r.event.value1 == kTerminated) {
            if (live.erase(id) == 0) return "call " + std::to_string(id) + " ended again, or was never told of";
        } else {
            live.insert(id);
        }
    }
    if (!live.empty()) return "call " + std::to_string(*live.begin()) + " never ended";
    return "";
}

bool reportedIn(const std::vector<Record>& records, int callId, int state) {
    return std::any_of(records.begin(), records.end(), [&](const Record& r) {
        return r.event.type == SoftphoneEventCallState && r.event.callId == callId && r.event.value1 == state;
    });
}

std::string uriOf(const std::string& user, uint16_t port) {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port);
}

// The far end of the calls: an engine on its own.
struct Peer {
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    SoftphoneEngine engine{std::make_unique<VirtualAudioDevice>(nullptr, nullptr)};
    bool started = false;

    Peer() {
        engine.setListener(events);
        SoftphoneConfig config = loopbackConfig();
        config.line.user = "bob";
        started = engine.start(config);
    }
    std::string uri() { return uriOf("bob", sipPort(engine)); }
};

// Three calls of the host, in the three states a shutdown ends differently:
// one it makes that rings at the peer, one it answered, one ringing at it.
// The host's ids, or an empty vector when a step failed.
std::vector<int> threeCalls(Flat& flat, Peer& peer) {
    const std::string us = uriOf("alice", sipPort(flat.engine()));
    const int out = softphoneMakeCall(flat.handle, peer.uri().c_str());
    if (out < 1 || !peer.events->waitFor("incoming", 1)) return {};
    if (!flat.collector.waitUntil([&](const std::vector<Record>& all) {
            return reportedIn(all, out, static_cast<int>(CallState::Ringing));
        }))
        return {};
    std::vector<int> ids{out};
    for (int n = 1; n <= 2; ++n) {
        if (peer.engine.makeCall(us) < 1 || !flat.collector.waitFor(SoftphoneEventIncomingCall, static_cast<size_t>(n)))
            return {};
        ids.push_back(flat.collector.of(SoftphoneEventIncomingCall).back().event.callId);
    }
    if (softphoneAnswer(flat.handle, ids[1]) != 1) return {};
    if (!flat.collector.waitUntil([&](const std::vector<Record>& all) { return reportedIn(all, ids[1], kConnected); }))
        return {};
    return ids;
}

TEST(FlatRunEnd, EveryCallIsReportedEndedOnceBeforeTheRunEnds) {
    struct Ending {
        const char* name;
        std::function<void(Flat&)> end;
    };
    const Ending endings[] = {
        {"softphoneShutdown", [](Flat& flat) { softphoneShutdown(flat.handle); }},
        {"a second softphoneStart",
         [](Flat& flat) {
             const SoftphoneStartConfig start = loopbackStart();
             EXPECT_EQ(softphoneStart(flat.handle, &start), 1);
         }},
        {"softphoneDestroy",
         [](Flat& flat) {
             softphoneDestroy(flat.handle);
             flat.handle = nullptr;
         }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        Peer peer;
        ASSERT_TRUE(peer.started);
        Flat flat;
        const SoftphoneStartConfig start = loopbackStart();
        ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
        const std::vector<int> ids = threeCalls(flat, peer);
        ASSERT_EQ(ids.size(), 3u);

        ending.end(flat);
        const std::vector<Record> seen = flat.collector.all();
        EXPECT_EQ(everyCallEndedOnce(seen), "");
        for (int id : ids) EXPECT_TRUE(reportedIn(seen, id, kTerminated)) << "call " << id;
        if (flat.handle) {
            EXPECT_EQ(softphoneCurrentCall(flat.handle), -1);
        }
        // Ended on the wire as before: CANCEL, BYE and 480 end the peer's calls.
        EXPECT_TRUE(waitUntil([&] { return peer.events->count("state") > 0 && peer.engine.calls().empty(); }));
        // Nothing more about them afterwards (the audio device's stop may
        // still be reported).
        const auto after = flat.collector.all();
        EXPECT_EQ(std::count_if(after.begin(), after.end(), isCallRecord),
                  std::count_if(seen.begin(), seen.end(), isCallRecord));
    }
}

TEST(FlatRunEnd, NextRunStartsItsCallIdsWithNoneOfTheOldOnesLive) {
    Peer peer;
    ASSERT_TRUE(peer.started);
    Flat flat;
    const SoftphoneStartConfig start = loopbackStart();
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    const int first = softphoneMakeCall(flat.handle, peer.uri().c_str());
    ASSERT_EQ(first, 1);
    ASSERT_TRUE(peer.events->waitFor("incoming", 1));
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    const size_t before = flat.collector.all().size();
    EXPECT_EQ(everyCallEndedOnce(flat.collector.all()), "");
    // The new run's first call takes id 1 again; the host holds no call 1.
    EXPECT_EQ(softphoneMakeCall(flat.handle, peer.uri().c_str()), 1);
    ASSERT_TRUE(peer.events->waitFor("incoming", 2));
    const auto all = flat.collector.all();
    EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                            [](const Record& r) { return r.event.callId == 1 && isCallRecord(r); }));
}

bool isUnregister(const SipMessage& request) {
    return request.method == "REGISTER" && request.expires() == 0;
}

// The un-REGISTER of a shutdown is held until the test lets it be answered;
// the message-summary subscription is refused.
struct SlowUnregister {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedRegistrar registrar{[this](const SipMessage& request, int) {
        if (request.method != "REGISTER") return std::vector<SipMessage>{qvsip::test::answer(request, 489)};
        if (isUnregister(request)) released.wait_for(kBound);
        return std::vector<SipMessage>{qvsip::test::accept(request)};
    }};
    bool unregisterArrived() {
        return waitUntil([&] {
            const auto requests = registrar.requests();
            return std::any_of(requests.begin(), requests.end(), isUnregister);
        });
    }
};

TEST(FlatRunEnd, NoRecordingStartsWhileTheRunShutsDown) {
    SlowUnregister slow;
    TempFolder folder;
    LogCapture log;
    Flat flat;
    SoftphoneStartConfig start = loopbackStart();
    const std::string domain = slow.registrar.hostPort();
    start.domain = domain.c_str();
    start.registration = 1;
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    ASSERT_TRUE(flat.collector.waitFor(SoftphoneEventRegistration));
    flat.engine().impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
    const std::string before = folder.file("before.wav");
    ASSERT_EQ(softphoneStartRecording(flat.handle, before.c_str()), 1);

    std::thread shutdown([&] { softphoneShutdown(flat.handle); });
    // The un-REGISTER is out: the shutdown waits for its answer.
    const bool waiting = slow.unregisterArrived();
    const std::string during = folder.file("during.wav");
    const int started = softphoneStartRecording(flat.handle, during.c_str());
    slow.release.set_value();
    shutdown.join();
    ASSERT_TRUE(waiting);

    EXPECT_EQ(started, 0);
    EXPECT_FALSE(std::filesystem::exists(during));
    EXPECT_FALSE(flat.engine().isRecording());
    EXPECT_TRUE(log.contains("[Softphone] no recording while the engine shuts down: " + during));
    // The one that ran before the shutdown was reported started and finished.
    const auto recordings = flat.collector.of(SoftphoneEventRecording);
    ASSERT_EQ(recordings.size(), 2u);
    EXPECT_EQ(recordings[0].event.value1, 1);
    EXPECT_EQ(recordings[1].event.value1, 0);
    EXPECT_EQ(recordings[1].text1, before);
}

TEST(FlatRunEnd, ShutdownAskedInsideAnEventEndsTheRunAfterIt) {
    // Before the handle: its threads may still run the hook while it is destroyed.
    std::atomic<bool> asked{false};
    Flat flat;
    const SoftphoneStartConfig start = loopbackStart();
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    flat.collector.setHook([&](const SoftphoneEvent& event) {
        // On the audio control thread, which opens the device for the call.
        if (event.type == SoftphoneEventAudioStarted && !asked.exchange(true)) softphoneShutdown(flat.handle);
    });
    flat.engine().impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
    ASSERT_TRUE(waitUntil([&] { return asked.load(); }));
    EXPECT_TRUE(waitUntil([&] { return !flat.engine().isStarted(); }));
    EXPECT_TRUE(flat.collector.waitUntil([](const std::vector<Record>& all) { return reportedIn(all, 1, kTerminated); }));
    EXPECT_EQ(everyCallEndedOnce(flat.collector.all()), "");
}

TEST(FlatRunEnd, ShutdownAskedInsideAnEventOfAnEndedRunLeavesTheNextRunAlone) {
    LogCapture log(qvsip::LogLevel::Debug);
    std::atomic<bool> asked{false};
    Flat flat;
    SoftphoneStartConfig start = loopbackStart();
    start.logLevel = 1;
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    flat.engine().impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
    flat.collector.setHook([&](const SoftphoneEvent& event) {
        // The old run's end, inside the second start.
        if (event.type == SoftphoneEventCallState && event.value1 == kTerminated && !asked.exchange(true))
            softphoneShutdown(flat.handle);
    });
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    ASSERT_TRUE(asked.load());
    EXPECT_TRUE(waitUntil([&] { return log.contains("the shutdown asked for inside an event finds its run over"); }));
    EXPECT_TRUE(flat.engine().isStarted());
}

TEST(FlatRunEnd, PushValuesSetWhileARunStartsReachIt) {
    TempFolder folder;
    std::atomic<int> set{-1};
    Flat flat;
    const SoftphoneStartConfig start = loopbackStart();
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    flat.engine().impl()->onCallState(callInfo(1, CallState::Connected), 200, "OK");
    const std::string path = folder.file("call.wav");
    ASSERT_EQ(softphoneStartRecording(flat.handle, path.c_str()), 1);
    flat.collector.setHook([&](const SoftphoneEvent& event) {
        // The second start ends the old run's recording after it read the
        // kept values: a push token that arrives just then.
        if (event.type == SoftphoneEventRecording && event.value1 == 0 && set == -1)
            set = softphoneSetPush(flat.handle, "fcm", "fresh-token", nullptr, 1);
    });
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    ASSERT_EQ(set.load(), 1);
    EXPECT_EQ(flat.config().line.push, (qvsip::PushParams{"fcm", "fresh-token", "", true}));
}

// Runs start and end on one thread while another sets push values, starts
// recordings and answers the calls a peer keeps making. At every end each
// call the host was told of is reported Terminated once, and no recording
// runs on. Under ThreadSanitizer this also checks the kept values' locking.
TEST(FlatRunEnd, RunsEndingWhileAnotherThreadUsesTheHandle) {
    TempFolder folder;
    Peer peer;
    ASSERT_TRUE(peer.started);
    Flat flat;
    // A fixed port, so the peer finds every run at the same address.
    SoftphoneStartConfig start = loopbackStart();
    ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
    const uint16_t port = sipPort(flat.engine());
    softphoneShutdown(flat.handle);
    start.port = port;
    const std::string us = uriOf("alice", port);

    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; !done; ++i) {
            const std::string token = "token-" + std::to_string(i % 3);
            softphoneSetPush(flat.handle, "fcm", token.c_str(), nullptr, i % 2);
            softphoneSetInstanceId(flat.handle, token.c_str());
            softphoneSetRegisterExpires(flat.handle, 600 + i % 2);
            const std::string path = folder.file("call-" + std::to_string(i) + ".wav");
            softphoneStartRecording(flat.handle, path.c_str());
            softphoneAnswer(flat.handle, 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    constexpr int kRuns = 6;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const size_t before = flat.collector.all().size();
        ASSERT_EQ(softphoneStart(flat.handle, &start), 1);
        EXPECT_GT(peer.engine.makeCall(us), 0);
        // Told of, and answered by the other thread.
        EXPECT_TRUE(flat.collector.waitUntil([&](const std::vector<Record>& all) {
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const Record& r) {
                return r.event.type == SoftphoneEventCallState && r.event.value1 == kConnected;
            });
        }));
        softphoneShutdown(flat.handle);
        EXPECT_EQ(everyCallEndedOnce(flat.collector.all()), "");
        EXPECT_FALSE(flat.engine().isRecording());
    }
    done = true;
    other.join();
    const auto all = flat.collector.all();
    EXPECT_GT(std::count_if(all.begin(), all.end(), [](const Record& r) {
                  return r.event.type == SoftphoneEventCallState && r.event.value1 == kConnected;
              }),
              0);
    // Every recording that started was reported finished.
    const auto recordings = flat.collector.of(SoftphoneEventRecording);
    const auto startedCount = std::count_if(recordings.begin(), recordings.end(),
                                            [](const Record& r) { return r.event.value1 == 1; });
    EXPECT_GT(startedCount, 0);
    EXPECT_EQ(startedCount * 2, static_cast<std::ptrdiff_t>(recordings.size()));
}

}  // namespace flat_run_end_test
} // namespace
} // namespace qvsoftphone
