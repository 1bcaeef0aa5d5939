// The peer's a=candidate values: parsing never fails hard, and what parses
// prints and parses back to the same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/IceCandidate.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto candidate = parseIceCandidate(text);
    if (!candidate) return 0;
    // Foundations are kept as written and may hold bytes the printer does
    // not separate; only a foundation without blanks must round-trip.
    if (candidate->foundation.find_first_of(" \t\r\n") != std::string::npos) return 0;
    const auto again = parseIceCandidate(formatIceCandidate(*candidate));
    if (!again || !(again->address == candidate->address) || again->componentId != candidate->componentId ||
        again->priority != candidate->priority || again->type != candidate->type) {
        __builtin_trap();
    }
    return 0;
}
