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
    const auto again = parseIceCandidate(formatIceCandidate(*candidate));
    if (!again || !(*again == *candidate)) __builtin_trap();
    return 0;
}
