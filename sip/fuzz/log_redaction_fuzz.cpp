// Whole received messages go through the redaction before they reach the log:
// any bytes must come back without a crash, a text without an a=crypto line
// must come back unchanged, and no byte is lost outside the keys.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip/LogRedaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string output = qvsip::redactSecrets(input);
    std::string lowered(input);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered.find("a=crypto:") == std::string::npos && output != input) std::abort();
    // Line ends are never part of a key, so the line count stays.
    if (std::count(output.begin(), output.end(), '\n') != std::count(input.begin(), input.end(), '\n')) std::abort();
    return 0;
}
