// What a change of presence costs a line with the most watchers it accepts:
// one setPresence builds and sends a NOTIFY with the document to each of them
// (a loopback phone answers them all), so the cap bounds the work.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "foundation/Logger.h"
#include "ua/UserAgent.h"
#include "ua/UserAgentImpl.h"
#include "ua/presence/Watcher.h"
#include "ua/tests/EventTestSupport.h"

namespace qvsip {
namespace {

void BM_PresenceChangeToAFullLineOfWatchers(benchmark::State& state) {
    Logger::instance().setLevel(LogLevel::Error);
    eventtest::PeerPhone watchersPhone;
    UserAgent ua(test::loopbackConfig());
    if (!ua.start()) {
        state.SkipWithError("the user agent did not start");
        return;
    }
    LineConfig line = test::lineTo("127.0.0.1");
    line.registerEnabled = false;
    const int lineId = ua.addLine(line);
    auto& core = *ua.core();
    core.loop.invoke([&] {
        for (size_t i = 0; i < kMaxWatchersPerLine; ++i) {
            auto watcher = std::make_unique<UserAgent::Impl::Watcher>();
            watcher->id = core.nextWatcherId++;
            watcher->lineId = lineId;
            watcher->event = "presence";
            watcher->callId = "bench-" + std::to_string(i);
            watcher->localTag = "l" + std::to_string(i);
            watcher->local = *NameAddr::parse("<sip:alice@127.0.0.1>;tag=" + watcher->localTag);
            watcher->remote = *NameAddr::parse("<sip:w" + std::to_string(i) + "@" + watchersPhone.hostPort() + ">;tag=r");
            watcher->remoteTarget = watcher->remote.uri;
            watcher->cseq = 1;
            watcher->dialogTarget.address = *SocketAddress::parse("127.0.0.1", watchersPhone.port());
            watcher->expiresAt = INT64_MAX / 2;
            core.watchers[watcher->id] = std::move(watcher);
        }
    });

    PresenceStatus status;
    status.activity = "busy";
    int round = 0;
    for (auto _ : state) {
        status.note = "note " + std::to_string(++round);
        benchmark::DoNotOptimize(ua.setPresence(lineId, status));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMaxWatchersPerLine));
    state.counters["watchers"] = static_cast<double>(kMaxWatchersPerLine);
    core.loop.invoke([&] { core.watchers.clear(); });
    ua.stop();
}
// setPresence waits for the loop, which does the work: wall time counts.
BENCHMARK(BM_PresenceChangeToAFullLineOfWatchers)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace qvsip
