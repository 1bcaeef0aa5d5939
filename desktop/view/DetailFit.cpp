#include "desktop/view/DetailFit.h"

#include "app/platform/TextConversion.h"
#include "desktop/shell/ShellRules.h"

namespace velphone {
namespace {

// The character starting at i, a surrogate pair read as one.
char32_t characterAt(std::wstring_view text, size_t i)
{
    const char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        return 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return c;
}

// Where the character ending at i starts.
size_t characterStartBefore(std::wstring_view text, size_t i)
{
    if (i >= 2 && text[i - 1] >= 0xDC00 && text[i - 1] <= 0xDFFF && text[i - 2] >= 0xD800 && text[i - 2] <= 0xDBFF)
        return i - 2;
    return i - 1;
}

bool isFlagLetter(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Characters drawn as part of the one before them.
bool attachesToPrevious(char32_t c)
{
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// Whether a cut at i would split what shows as one character.
bool splitsCharacter(std::wstring_view text, size_t i)
{
    if (i == 0 || i >= text.size())
        return false;
    const char32_t next = characterAt(text, i);
    if (attachesToPrevious(next))
        return true;
    const size_t before = characterStartBefore(text, i);
    if (characterAt(text, before) == 0x200D)
        return true;
    if (!isFlagLetter(next))
        return false;
    // Flag letters pair from the start of their run: an odd count before i
    // leaves the first of a pair behind.
    size_t letters = 0;
    for (size_t at = i; at > 0;) {
        at = characterStartBefore(text, at);
        if (!isFlagLetter(characterAt(text, at)))
            break;
        ++letters;
    }
    return letters % 2 == 1;
}

} // namespace

std::wstring wholeCharacters(std::wstring_view text, size_t max)
{
    std::wstring start = cutText(text, max);
    size_t n = start.size();
    while (n > 0 && splitsCharacter(text, n))
        n = characterStartBefore(text, n);
    start.resize(n);
    return start;
}

std::wstring fitLineRow(const DetailRow& row, float limit, const MeasureWidth& measure)
{
    const std::wstring lead = utf8ToWide(row.lead), tail = utf8ToWide(row.tail);
    // A caller of any length costs one bounded conversion.
    const bool bounded = row.caller.size() > kCallerBytesMeasured;
    const std::wstring wide = utf8ToWide(utf8Prefix(row.caller, kCallerBytesMeasured));
    const std::wstring caller = notificationText(wide, wide.size());
    const std::wstring whole = lead + caller + tail;
    if (caller.empty() || (!bounded && measure(whole) <= limit))
        return whole;
    auto cutAt = [&](size_t units) {
        std::wstring start = wholeCharacters(caller, units);
        while (!start.empty() && start.back() == L' ')
            start.pop_back();
        return lead + start + L"..." + tail;
    };
    // The width grows with the units kept: the longest start that fits.
    size_t fits = 0, tooWide = caller.size() + 1;
    while (tooWide - fits > 1) {
        const size_t mid = fits + (tooWide - fits) / 2;
        if (measure(cutAt(mid)) <= limit)
            fits = mid;
        else
            tooWide = mid;
    }
    return cutAt(fits);
}

std::wstring fittedDetail(const std::vector<DetailRow>& rows, float limit, const MeasureWidth& measure)
{
    std::wstring text;
    for (const DetailRow& row : rows) {
        if (&row != &rows.front())
            text.push_back(L'\n');
        text += row.line ? fitLineRow(row, limit, measure) : utf8ToWide(row.lead + row.caller + row.tail);
    }
    return text;
}

} // namespace velphone
