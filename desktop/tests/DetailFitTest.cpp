// A line's row cut to one display line: the caller shortened in whole
// characters between the row's lead and tail, measured by a stand-in.
#include "desktop/view/DetailFit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/TextConversion.h"

namespace velphone {
namespace {
namespace detail_fit_test {
namespace detail_fit_test {

// Ten units wide per UTF-16 unit: a row of n units is 10 n wide.
float tenPerUnit(const std::wstring& text)
{
    return 10.0f * static_cast<float>(text.size());
}

TEST(DetailFit, ALineRowKeepsItsLeadAndTailAndCutsTheCaller)
{
    const std::string lead = "L: ", tail = " (c)"; // 3 and 4 units
    struct Case {
        const char* what;
        std::string caller;
        float limit;
        std::wstring shown;
    } cases[] = {
        {"fits whole", "Anna", 110, L"L: Anna (c)"},
        {"one unit too wide", "Annas", 110, L"L: A... (c)"},
        {"the blank before the cut goes", "Ab Cdefgh", 130, L"L: Ab... (c)"},
        {"nothing of the caller fits", "Anna", 100, L"L: ... (c)"},
        {"not even the lead and tail fit", "Anna", 20, L"L: ... (c)"},
        {"Cyrillic in whole letters", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0\xD0\xBD\xD0\xB0", 120,
         L"L: \u0410\u043D... (c)"},
        {"an emoji is not split", "ab\xF0\x9F\x93\x9E" "cdef", 130, L"L: ab... (c)"},
        {"an emoji that fits stays", "ab\xF0\x9F\x93\x9E" "cdef", 140, L"L: ab\U0001F4DE... (c)"},
        {"a skin tone stays with its hand", "a\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD" "bc", 130, L"L: a... (c)"},
        {"a joined emoji is not split", "a\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB" "bc", 140, L"L: a... (c)"},
        {"a combining mark stays with its letter", "ae\xCC\x81" "bcd", 120, L"L: a... (c)"},
        {"a flag is not split", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "abc", 160,
         L"L: \U0001F1E9\U0001F1EA... (c)"},
        {"a line feed stays on the line", "An\nna", 120, L"L: An na (c)"},
    };
    for (const Case& c : cases) {
        const DetailRow row{lead, c.caller, tail, true};
        EXPECT_EQ(fitLineRow(row, c.limit, tenPerUnit), c.shown) << c.what;
    }
}

TEST(DetailFit, AHugeCallerIsMeasuredBoundedAndCut)
{
    std::vector<size_t> measured;
    auto measure = [&](const std::wstring& text) {
        measured.push_back(text.size());
        return tenPerUnit(text);
    };
    const DetailRow row{"L: ", std::string(1 << 20, 'x'), "", true};
    const std::wstring shown = fitLineRow(row, 1000, measure);
    EXPECT_EQ(shown, L"L: " + std::wstring(94, L'x') + L"...");
    ASSERT_FALSE(measured.empty());
    EXPECT_LE(measured.size(), 16u);
    for (size_t size : measured)
        EXPECT_LE(size, kCallerBytesMeasured + 10);
}

TEST(DetailFit, EachLineRowOnALineOfItsOwnAndTheNoticeAsItIs)
{
    const std::vector<DetailRow> rows = {
        {"Line 1: Talking 00:00  ", std::string(95, 'a'), "", true},
        {"Line 2: Incoming call from  ", "Zoe", "  (click 2)", true},
        {"A notice far wider than the display, left to wrap", "", "", false},
    };
    const std::wstring text = fittedDetail(rows, 420, tenPerUnit);
    EXPECT_EQ(text, L"Line 1: Talking 00:00  " + std::wstring(16, L'a') + L"...\n"
                    L"Line 2: Incoming call from  Zoe  (click 2)\n"
                    L"A notice far wider than the display, left to wrap");
    EXPECT_EQ(fittedDetail({{"Line 1: idle", "", "", true}}, 10, tenPerUnit), L"Line 1: idle");
    EXPECT_EQ(fittedDetail({}, 400, tenPerUnit), L"");
}

TEST(DetailFit, WholeCharactersNeverEndInsideOne)
{
    struct Case {
        std::wstring text;
        size_t max;
        std::wstring kept;
    } cases[] = {
        {L"abc", 5, L"abc"},
        {L"abc", 2, L"ab"},
        {L"a\U0001F4DE", 2, L"a"},
        {L"\U0001F44B\U0001F3FD", 2, L""},
        {L"e\u0301", 1, L""},
        {L"a\u200Db", 2, L""},
        {L"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 6, L"\U0001F1E9\U0001F1EA"},
        {L"x\U0001F1E9\U0001F1EA", 3, L"x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wholeCharacters(c.text, c.max), c.kept) << wideToUtf8(c.text) << " " << c.max;
}

}  // namespace detail_fit_test
}  // namespace detail_fit_test
} // namespace
} // namespace velphone
