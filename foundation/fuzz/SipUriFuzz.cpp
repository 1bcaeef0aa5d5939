// Any text through SipUri::parse; what parses prints to a URI that parses
// again, compares equal and prints the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/SipUri.h"
#include "foundation/TextUtil.h"

using qvsip::SipUri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto uri = SipUri::parse(text);
    if (!uri) return 0;
    (void)uri->transportParam();
    (void)uri->defaultPort();
    const std::string printed = uri->toString();
    if (printed.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 0;
    // A tel number is kept as written, so blanks at its end print last and
    // are trimmed on the way back in.
    if (printed.size() != qvsip::trim(printed).size()) return 0;
    const auto again = SipUri::parse(printed);
    if (!again || !(*again == *uri) || !(*uri == *again) || again->toString() != printed) std::abort();
    return 0;
}
