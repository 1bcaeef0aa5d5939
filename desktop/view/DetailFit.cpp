#include "desktop/view/DetailFit.h"

#include <algorithm>
#include <cstdint>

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

// Characters as a person counts them in a name: a surrogate pair is one.
size_t characterCount(std::wstring_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
        n += !(i > 0 && text[i] >= 0xDC00 && text[i] <= 0xDFFF && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF);
    return n;
}

constexpr std::wstring_view kCutMark = L"...";

// A line's row as the display shows it: the caller with its line ends and
// control characters made harmless, at most kCallerBytesMeasured of it.
struct ShownRow {
    std::wstring lead, caller, tail;
    // The caller was longer than measured: never shown whole.
    bool bounded = false;

    explicit ShownRow(const DetailRow& row)
        : lead(utf8ToWide(row.lead)), tail(utf8ToWide(row.tail)), bounded(row.caller.size() > kCallerBytesMeasured)
    {
        // A caller of any length costs one bounded conversion.
        const std::wstring wide = utf8ToWide(utf8Prefix(row.caller, kCallerBytesMeasured));
        caller = notificationText(wide, wide.size());
    }
    std::wstring whole() const { return lead + caller + tail; }
    // Lines the whole row takes; more than any display has when it never shows whole.
    size_t wholeLines(const MeasureWrapped& measure) const
    {
        if (caller.empty())
            return 1;
        return bounded ? SIZE_MAX : std::max<size_t>(measure(whole()).lines, 1);
    }
};

std::wstring fitShown(const ShownRow& row, size_t lines, size_t wholeLines, const MeasureWrapped& measure)
{
    if (wholeLines <= lines)
        return row.whole();
    // A cut as long as the caller would hide the name for nothing.
    const size_t length = characterCount(row.caller);
    if (!row.bounded && length <= kCutMark.size())
        return row.whole();
    auto startOf = [&](size_t units) {
        std::wstring start = wholeCharacters(row.caller, units);
        while (!start.empty() && start.back() == L' ')
            start.pop_back();
        return start;
    };
    auto cutAt = [&](size_t units) { return row.lead + startOf(units) + std::wstring(kCutMark) + row.tail; };
    auto shows = [&](size_t units) {
        return characterCount(startOf(units)) + kCutMark.size() < length && measure(cutAt(units)).lines <= lines;
    };
    // The lines grow with the units kept: the longest start that fits.
    size_t fits = 0, tooLong = row.caller.size() + 1;
    while (tooLong - fits > 1) {
        const size_t mid = fits + (tooLong - fits) / 2;
        if (shows(mid))
            fits = mid;
        else
            tooLong = mid;
    }
    return cutAt(fits);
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

std::wstring fitLineRow(const DetailRow& row, size_t lines, const MeasureWrapped& measure)
{
    const ShownRow shown(row);
    return fitShown(shown, lines, shown.wholeLines(measure), measure);
}

std::wstring fitLineRow(const DetailRow& row, float limit, const MeasureWidth& measure)
{
    return fitLineRow(row, size_t{1}, [&](const std::wstring& text) {
        return WrappedSize{measure(text) <= limit ? size_t{1} : size_t{2}, 0};
    });
}

std::wstring fittedDetail(const std::vector<DetailRow>& rows, float height, const MeasureWrapped& measure,
                          const std::vector<bool>& ringing)
{
    constexpr float kSlack = 0.01f;
    const float lineHeight = measure(L"X").height;
    const size_t held = lineHeight > 0 ? static_cast<size_t>((height + kSlack) / lineHeight) : 0;
    std::vector<ShownRow> shown;
    std::vector<size_t> needs(rows.size(), 1);
    shown.reserve(rows.size());
    for (const DetailRow& row : rows) {
        shown.emplace_back(row);
        if (row.line)
            needs[shown.size() - 1] = shown.back().wholeLines(measure);
    }
    auto rings = [&](size_t i) { return i < ringing.size() && ringing[i]; };
    // Each row's text with the whole lines left over given out.
    auto fitRows = [&](size_t spare) {
        std::vector<size_t> given(rows.size(), 1);
        for (bool ringingFirst : {true, false}) {
            for (size_t i = 0; i < rows.size(); ++i) {
                if (!rows[i].line || rings(i) != ringingFirst)
                    continue;
                const size_t more = std::min(needs[i] - 1, spare);
                given[i] += more;
                spare -= more;
            }
        }
        std::vector<std::wstring> texts;
        for (size_t i = 0; i < rows.size(); ++i)
            texts.push_back(rows[i].line ? fitShown(shown[i], given[i], needs[i], measure) : shown[i].whole());
        return texts;
    };
    auto join = [&](const std::vector<std::wstring>& texts, bool lineRowsOnly) {
        std::wstring text;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (lineRowsOnly && !rows[i].line)
                continue;
            if (i > 0)
                text.push_back(L'\n');
            text += texts[i];
        }
        return text;
    };
    const size_t spare = held > rows.size() ? held - rows.size() : 0;
    bool spareUsed = false;
    for (size_t i = 0; i < rows.size(); ++i)
        spareUsed |= spare > 0 && rows[i].line && needs[i] > 1;
    if (!spareUsed)
        return join(fitRows(0), false);
    // Glyphs from a taller fallback font can make the lines given out more
    // than the box holds: then each line's row keeps to one.
    const std::vector<std::wstring> texts = fitRows(spare);
    const auto others = std::count_if(rows.begin(), rows.end(), [](const DetailRow& r) { return !r.line; });
    if (measure(join(texts, true)).height + static_cast<float>(others) * lineHeight > height + kSlack)
        return join(fitRows(0), false);
    return join(texts, false);
}

} // namespace velphone
