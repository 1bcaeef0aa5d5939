// Any text as the Session-Expires and Min-SE of a peer: the parsers never
// crash, and what they accept stays inside the ranges the timers rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/SipMessage.h"
#include "ua/call/SessionTimer.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SipMessage message = SipMessage::makeRequest("UPDATE", *SipUri::parse("sip:a@127.0.0.1"));
    message.addHeader("Session-Expires", text);
    message.addHeader("Min-SE", text);
    if (const auto value = parseSessionExpires(message)) {
        if (value->interval < 1) std::abort();
        for (char c : value->refresher) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    }
    if (const auto minSe = parseMinSe(message); minSe && (*minSe < 1 || *minSe > 86400)) std::abort();
    return 0;
}
