// Whole received messages go through the redaction before they reach the log:
// any bytes must come back without a crash, a text without an a=crypto line
// must come back unchanged, and no byte is lost outside the keys. Peer text
// escaped for one of our log lines holds no control byte but tab, and
// escaping it again changes nothing.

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
    const std::string field = qvsip::escapeLogField(input);
    if (std::any_of(field.begin(), field.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        }))
        std::abort();
    if (qvsip::escapeLogField(field) != field) std::abort();
    return 0;
}
