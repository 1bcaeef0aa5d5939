// Any text through the header-value parsers and the text utilities they
// stand on; printed values must parse back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/NameAddr.h"
#include "foundation/SipCSeq.h"
#include "foundation/SipParam.h"
#include "foundation/SipVia.h"
#include "foundation/TextUtil.h"

using namespace qvsip;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool hasLineBreakBytes(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool clean = !hasLineBreakBytes(text);

    if (const auto value = NameAddr::parse(text)) {
        const std::string printed = value->toString();
        check(!hasLineBreakBytes(printed));
        // A raw '>' inside a URI (RFC 3261 wants it escaped) ends the brackets
        // early on the way back; such values are not expected to round-trip.
        const std::string uriText = value->uri.toString();
        if (clean && uriText.find('>') == std::string::npos && uriText.size() == trim(uriText).size()) {
            const auto again = NameAddr::parse(printed);
            check(again && *again == *value && again->toString() == printed);
        }
    }

    if (const auto via = SipVia::parse(text)) {
        (void)via->sentBy();
        (void)via->hasRfc3261Branch();
        const std::string printed = via->toString();
        check(!hasLineBreakBytes(printed));
        if (clean) {
            const auto again = SipVia::parse(printed);
            check(again && *again == *via);
        }
    }

    if (const auto cseq = SipCSeq::parse(text)) check(cseq->number < 0x80000000u && !cseq->method.empty());

    const auto params = parseParams(text, ';');
    if (clean) check(parseParams(formatParams(params, ';'), ';') == params);

    const std::string quoted = quote(text);
    check(!hasLineBreakBytes(quoted));
    std::string withoutBreaks;
    appendWithoutLineBreaks(withoutBreaks, text);
    check(unquote(quoted) == withoutBreaks);

    size_t pieces = 0;
    for (std::string_view piece : splitTopLevel(text, ',')) pieces += piece.size() + 1;
    check(pieces == text.size() + 1);
    if (const auto n = toInt64(text)) check(toInt64(std::to_string(*n)) == n);
    return 0;
}
