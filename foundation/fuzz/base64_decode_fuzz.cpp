// base64Decode on arbitrary text must neither crash nor grow without bound,
// and whatever it accepts must survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = qvsip::base64Decode(text);
    if (!bytes) return 0;
    if (bytes->size() > size) std::abort();
    const auto again = qvsip::base64Decode(qvsip::base64Encode(bytes->data(), bytes->size()));
    if (!again || *again != *bytes) std::abort();
    return 0;
}
