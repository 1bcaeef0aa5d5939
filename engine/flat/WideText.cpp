#include "engine/flat/WideText.h"

#include <cstdint>

namespace qvsoftphone {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append(std::wstring& out, char32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(c));
}

} // namespace

std::wstring utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and
        // values above U+10FFFF, so a bad sequence ends at its first bad byte.
        size_t length = 0;
        char32_t c = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        size_t taken = 1;
        while (length != 0 && taken < length && i + taken < text.size()) {
            const auto next = static_cast<uint8_t>(text[i + taken]);
            if (taken == 1 ? next < low || next > high : (next & 0xC0) != 0x80) break;
            c = (c << 6) | (next & 0x3F);
            ++taken;
        }
        append(out, length != 0 && taken == length ? c : kReplacement);
        i += taken;
    }
    return out;
}

} // namespace qvsoftphone
