// a=crypto values: parse never fails loudly, and what parses formats back to something that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/SdesCrypto.h"

using namespace qvsip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto crypto = parseCryptoAttribute(text)) {
        auto again = parseCryptoAttribute(formatCryptoAttribute(*crypto));
        if (!again || !(*again == *crypto)) std::abort();
    }
    return 0;
}
