// Any bytes through SipMessage::parse; what parses must serialise to text that
// parses again into the same wire form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/SipMessage.h"

using qvsip::SipMessage;

namespace {

// A lone CR or a NUL inside a value is dropped on output, which may
// legitimately change what the text means.
bool hasBytesDroppedOnOutput(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') return true;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto message = SipMessage::parse(text, &error);
    if (!message) {
        if (error.empty()) std::abort();
        return 0;
    }
    const std::string wire = message->toString();
    if (hasBytesDroppedOnOutput(text)) return 0;
    const auto again = SipMessage::parse(wire, &error);
    if (!again || again->toString() != wire || again->body != message->body) std::abort();
    return 0;
}
