// A byte stream framed twice: fed whole, and fed in cuts taken from the first
// bytes of the input. Both must yield the same messages and errors, and keep
// the same bytes unframed: a message whose end cannot be known ends the
// framing for good however the bytes arrived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/SipStreamParser.h"

using qvsip::SipStreamParser;

namespace {

void drain(SipStreamParser& parser, std::vector<std::string>& events) {
    for (int guard = 0; guard < 100000; ++guard) {
        std::string error;
        auto message = parser.next(&error);
        if (message) {
            events.push_back(message->toString());
        } else if (!error.empty()) {
            events.push_back("error: " + error);
        } else {
            return;
        }
    }
    std::abort();  // next() must make progress on every call that reports something
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t cutSeed[4] = {data[0], data[1], data[2], data[3]};
    const std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);

    SipStreamParser whole;
    std::vector<std::string> wholeEvents;
    whole.feed(stream);
    drain(whole, wholeEvents);

    SipStreamParser cut;
    std::vector<std::string> cutEvents;
    size_t pos = 0;
    for (size_t i = 0; pos < stream.size(); ++i) {
        const size_t length = 1 + cutSeed[i % 4] % 16;
        const size_t take = length < stream.size() - pos ? length : stream.size() - pos;
        cut.feed(stream.data() + pos, take);
        pos += take;
        drain(cut, cutEvents);
    }

    if (wholeEvents != cutEvents) std::abort();
    if (whole.outOfStep() != cut.outOfStep() || whole.buffer.view() != cut.buffer.view()) std::abort();
    return 0;
}
