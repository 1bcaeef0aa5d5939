// The data files are user-editable text: any bytes must read without a crash,
// and whatever is read must write back to the same fields.

#include "app/store/SipUserPart.h"
#include "app/store/StoreText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (velphone::unescapeField(velphone::escapeField(text)) != text) std::abort();

    const std::vector<std::string> fields = velphone::splitFields(text);
    if (velphone::splitFields(velphone::joinFields(fields)) != fields) std::abort();

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const velphone::KeyValues values = velphone::parseKeyValues(lines);
    for (const auto& [key, value] : values) {
        velphone::lookupInt(values, key, 50);
        velphone::lookupBool(values, key, false);
        // A value written back reads as itself when its key holds no "=".
        if (key.find('=') == std::string::npos) {
            const auto again = velphone::parseKeyValues({velphone::keyValueLine(key, std::string_view(value))});
            if (again.at(key) != value) std::abort();
        }
    }
    velphone::parseDecimal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    velphone::sipUserPart(text);

    // A file's bytes decode to text without a NUL, or are refused untouched.
    std::string decoded = text;
    if (velphone::decodeFileText(decoded) ? decoded.find('\0') != std::string::npos : decoded != text) std::abort();
    // A list's file may keep NULs in its lines, but is refused untouched too.
    std::string listText = text;
    if (!velphone::decodeFileText(listText, velphone::NulBytes::KeepInLines) && listText != text) std::abort();
    return 0;
}
