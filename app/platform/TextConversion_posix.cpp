#include "app/platform/TextConversion.h"

#include "engine/flat/WideText.h"
#include "foundation/Logger.h"

namespace velphone {

// The native build's wide text is UTF-32; the engine and the logger already
// convert between it and UTF-8 for their file paths.
std::string wideToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    return qvsip::detail::widePath(text).string();
}

std::wstring utf8ToWide(const std::string& text) {
    if (text.empty()) return {};
    return qvsoftphone::utf8ToWide(text);
}

} // namespace velphone
