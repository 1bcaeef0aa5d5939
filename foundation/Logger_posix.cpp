#include "foundation/Logger.h"

#include <cstdint>
#include <string>

namespace qvsip::detail {

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

std::filesystem::path widePath(const std::wstring& path) {
    // wchar_t holds UTF-32 here; file names are UTF-8 bytes. A value that is no
    // Unicode scalar becomes U+FFFD rather than an invalid byte sequence.
    std::string utf8;
    utf8.reserve(path.size());
    for (wchar_t wide : path) {
        auto c = static_cast<std::uint32_t>(wide);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return std::filesystem::path(utf8);
}

} // namespace qvsip::detail
