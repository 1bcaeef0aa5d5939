// Presence documents and message-summary bodies: reading and writing a
// typical one, and reading the worst a peer may send (a body at the size
// limit made of nothing but tags, nested or not), which must stay linear.

#include <benchmark/benchmark.h>

#include <string>

#include "ua/messaging/MessageSummary.h"
#include "ua/presence/Pidf.h"
#include "ua/presence/Xml.h"

namespace qvsip {
namespace {

PresenceStatus typicalStatus() {
    PresenceStatus status;
    status.open = true;
    status.note = "In a meeting & back at 3";
    status.activity = "meeting";
    status.contact = "sip:alice@192.0.2.10:5060";
    return status;
}

void BM_BuildPidf(benchmark::State& state) {
    const PresenceStatus status = typicalStatus();
    for (auto _ : state) benchmark::DoNotOptimize(buildPidf(status, "sip:alice@example.com"));
}
BENCHMARK(BM_BuildPidf);

void BM_ParsePidfTypical(benchmark::State& state) {
    const std::string document = buildPidf(typicalStatus(), "sip:alice@example.com");
    for (auto _ : state) benchmark::DoNotOptimize(parsePidf(document));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ParsePidfTypical);

// Bodies at the size limit: flat tags (the tag cap ends the scan), tags nested
// as deep as the text allows (the depth check refuses it), one attribute
// filling the body, and ampersands without a reference.
void BM_ParsePidfHostile(benchmark::State& state) {
    std::string body;
    switch (state.range(0)) {
        case 0:
            while (body.size() + 4 <= kMaxPidfBytes) body += "<a/>";
            break;
        case 1:
            body = "<presence>";
            while (body.size() + 3 <= kMaxPidfBytes) body += "<a>";
            break;
        case 2:
            body = "<presence entity=\"" + std::string(kMaxPidfBytes - 24, 'x') + "\"/>";
            break;
        default:
            body = "<presence><tuple><note>" + std::string(kMaxPidfBytes - 60, '&') + "</note></tuple></presence>";
            break;
    }
    for (auto _ : state) benchmark::DoNotOptimize(parsePidf(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePidfHostile)->DenseRange(0, 3)->ArgName("flat/deep/attribute/ampersands");

void BM_ParseMessageSummary(benchmark::State& state) {
    const std::string body =
        "Messages-Waiting: yes\r\nMessage-Account: sip:*97@example.com\r\nVoice-Message: 2/8 (0/2)\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(parseMessageSummary(body));
}
BENCHMARK(BM_ParseMessageSummary);

}  // namespace
}  // namespace qvsip
