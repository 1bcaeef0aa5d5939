// Parse (with validation) and serialise of typical messages, and framing of a
// pipelined stream fed whole and one byte at a time. Items are messages, so
// items_per_second is messages per second; the time column is per iteration.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/SipMessage.h"
#include "foundation/SipStreamParser.h"

namespace {

using qvsip::SipMessage;
using qvsip::SipStreamParser;

const std::string kSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK74bf9;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, MESSAGE, UPDATE, PRACK\r\n"
    "Supported: replaces, timer, 100rel\r\n"
    "User-Agent: Velmora Phone 5.0.0\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " + std::to_string(kSdp.size()) + "\r\n"
    "\r\n" + kSdp;

const std::string kRegisterOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds7;received=198.51.100.4;rport=61024\r\n"
    "From: <sip:alice@atlanta.example.com>;tag=a73kszlfl\r\n"
    "To: <sip:alice@atlanta.example.com>;tag=37GkEhwl6\r\n"
    "Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.10\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:alice@198.51.100.4:61024>;expires=3600;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"\r\n"
    "Expires: 3600\r\n"
    "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

void parseValidateSerialise(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto message = SipMessage::parse(text);
        if (!message) {
            state.SkipWithError("message did not parse");
            break;
        }
        std::string wire = message->toString();
        benchmark::DoNotOptimize(wire);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_SipInviteWithSdpParseValidateSerialise(benchmark::State& state) { parseValidateSerialise(state, kInvite); }
BENCHMARK(BM_SipInviteWithSdpParseValidateSerialise);

void BM_SipRegister200ParseValidateSerialise(benchmark::State& state) { parseValidateSerialise(state, kRegisterOk); }
BENCHMARK(BM_SipRegister200ParseValidateSerialise);

constexpr int kPipelined = 1000;

std::string pipelinedStream() {
    std::string stream;
    for (int i = 0; i < kPipelined; ++i) stream += (i % 2 == 0) ? kInvite : kRegisterOk;
    return stream;
}

void frame(benchmark::State& state, size_t chunk) {
    const std::string stream = pipelinedStream();
    for (auto _ : state) {
        SipStreamParser parser;
        int framed = 0;
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            parser.feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
            while (auto message = parser.next()) {
                benchmark::DoNotOptimize(message);
                ++framed;
            }
        }
        if (framed != kPipelined) {
            state.SkipWithError("not every message was framed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPipelined);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void BM_SipStreamFraming1000FedWhole(benchmark::State& state) { frame(state, pipelinedStream().size()); }
BENCHMARK(BM_SipStreamFraming1000FedWhole)->Unit(benchmark::kMillisecond);

void BM_SipStreamFraming1000FedByteByByte(benchmark::State& state) { frame(state, 1); }
BENCHMARK(BM_SipStreamFraming1000FedByteByByte)->Unit(benchmark::kMillisecond);

}  // namespace
