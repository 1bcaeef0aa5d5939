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
    // A surrogate pair counts twice here, so one emoji is 20 wide.
    return 10.0f * static_cast<float>(text.size());
}

// Dots three wide, the rest ten: a cut as long as the name it stands for can
// fit where the name does not.
float narrowDots(const std::wstring& text)
{
    // Every full stop counts as narrow, not just those of a cut; the rows measured with this have
    // none of their own.
    float width = 0;
    for (wchar_t c : text)
        width += c == L'.' ? 3.0f : 10.0f;
    return width;
}

// Lead and tail take 70 of each limit, and the caller shares the rest with the dots. At 110 four
// units are left: "Anna" fits, "Annas" becomes one letter and three dots. Below 100 the ten-unit
// measure has no room even for the dots, yet lead, dots and tail are still returned, wider than
// the limit.
TEST(DetailFit, ALineRowKeepsItsLeadAndTailAndCutsTheCaller)
{
    const std::string lead = "L: ", tail = " (c)"; // 3 and 4 units
    // The emoji limits leave room for part of a character, to show that it is dropped. With the
    // flags, 160 leaves six units before the dots: four for the first flag and two that would be
    // half of the second.
    struct Case {
        const char* what;
        std::string caller;
        float limit;
        std::wstring shown;
        // The last cases use narrowDots. "Carol" at 110 could hold "Ca..." at 99 wide, but that is
        // five characters for five, so "C..." at 89 is expected. "Bob" and "Al" stay whole even
        // over the limit, because the dots alone are three characters and would save nothing.
        float (*measure)(const std::wstring&) = tenPerUnit;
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
        // A cut is always fewer characters than the caller it stands for.
        {"narrow dots, fits whole", "Carol", 120, L"L: Carol (c)", narrowDots},
        {"a cut as long as the caller is no cut", "Carol", 110, L"L: C... (c)", narrowDots},
        {"one character kept", "Carol", 89, L"L: C... (c)", narrowDots},
        {"nothing of it kept", "Carol", 80, L"L: ... (c)", narrowDots},
        {"a longer caller keeps more", "Carolina", 110, L"L: Car... (c)", narrowDots},
        {"three characters stay whole", "Bob", 90, L"L: Bob (c)", narrowDots},
        {"two characters stay whole", "Al", 60, L"L: Al (c)", narrowDots},
    };
    for (const Case& c : cases) {
        // The last field marks a line's row, whose caller may be cut; the notices further down set
        // it to false.
        const DetailRow row{lead, c.caller, tail, true};
        EXPECT_EQ(fitLineRow(row, c.limit, c.measure), c.shown) << c.what;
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
    // 1000 wide is 100 units: 3 of lead, 94 of the caller and 3 dots.
    EXPECT_EQ(shown, L"L: " + std::wstring(94, L'x') + L"...");
    // Without this the loop below would pass with nothing measured.
    ASSERT_FALSE(measured.empty());
    // Trying one length after another up to 94 would go over this bound; the search has to take
    // bigger steps.
    EXPECT_LE(measured.size(), 16u);
    // The caller is ASCII, so bytes and units are the same number here. The 10 on top leaves room
    // for the lead and the dots, 6 units together.
    for (size_t size : measured)
        EXPECT_LE(size, kCallerBytesMeasured + 10);
}

// Wraps as text does, in characters: ten units wide per UTF-16 unit on lines
// width wide, each line ten high, and a line feed starts a line.
MeasureWrapped wrappedAt(float width)
{
    // The width is captured by value because the returned function outlives this call.
    return [width](const std::wstring& text) {
        WrappedSize size;
        size_t run = 0;
        auto endLine = [&] {
            // Rounds up to whole lines: at width 100, 10 units give 199 / 100, one line, and 11
            // give 209 / 100, two. An empty line still counts as one.
            size.lines += run == 0 ? 1 : static_cast<size_t>((10.0f * static_cast<float>(run) + width - 1) / width);
            run = 0;
        };
        for (wchar_t c : text) {
            if (c == L'\n')
                endLine();
            else
                ++run;
        }
        // The last line has no line feed to end it, so it is counted here; an empty text thus adds
        // one line.
        endLine();
        size.height = 10.0f * static_cast<float>(size.lines);
        return size;
    };
}

TEST(DetailFit, EachLineRowOnALineOfItsOwnAndTheNoticeAsItIs)
{
    // At 420 a line holds 42 units. The first row keeps 16 letters, 23 + 16 + 3; the second is
    // exactly 42 and stays whole; the notice has 49 and is passed on uncut.
    const std::vector<DetailRow> rows = {
        {"Line 1: Talking 00:00  ", std::string(95, 'a'), "", true},
        {"Line 2: Incoming call from  ", "Zoe", "  (click 2)", true},
        {"A notice far wider than the display, left to wrap", "", "", false},
    };
    // 30 high is three lines, one for each row, so none is left over for the long caller.
    const std::wstring text = fittedDetail(rows, 30, wrappedAt(420));
    EXPECT_EQ(text, L"Line 1: Talking 00:00  " + std::wstring(16, L'a') + L"...\n"
                    L"Line 2: Incoming call from  Zoe  (click 2)\n"
                    L"A notice far wider than the display, left to wrap");
    // One unit fits on a line here, so the row is far too long, but with no caller there is
    // nothing to cut and no dots are added.
    EXPECT_EQ(fittedDetail({{"Line 1: idle", "", "", true}}, 30, wrappedAt(10)), L"Line 1: idle");
    EXPECT_EQ(fittedDetail({}, 30, wrappedAt(400)), L"");
}

TEST(DetailFit, ARowWrapsOverTheLinesItIsGivenBeforeItsCallerIsCut)
{
    // Two lines hold 20 units. Fourteen letters make 21 with lead and tail, so ten are kept: 7 +
    // 10 + 3.
    const std::string lead = "L: ", tail = " (c)"; // 3 and 4 units; 10 units a line
    struct Case {
        const char* what;
        std::string caller;
        size_t lines;
        std::wstring shown;
    } cases[] = {
        {"whole on one line", "abc", 1, L"L: abc (c)"},
        {"whole on two lines", "abcdefghij", 2, L"L: abcdefghij (c)"},
        {"cut to fill two lines", "abcdefghijklmn", 2, L"L: abcdefghij... (c)"},
        {"cut to fill one line", "abcdefghijklmn", 1, L"L: ... (c)"},
        {"three lines", std::string(40, 'x'), 3, L"L: " + std::wstring(20, L'x') + L"... (c)"},
    };
    for (const Case& c : cases) {
        const DetailRow row{lead, c.caller, tail, true};
        // This overload takes a number of lines in place of a width, and a measure that reports
        // lines.
        EXPECT_EQ(fitLineRow(row, c.lines, wrappedAt(100)), c.shown) << c.what;
    }
}

// Every row gets a line; the lines left over go to the lines' rows that need
// them, a ringing line's first; a notice always keeps its line.
TEST(DetailFit, LinesLeftOverGoToTheRowsThatNeedThem)
{
    // At width 200 a line holds 20 units. Uncut, this row needs four lines (64 units), shortRing
    // one (17) and longRing two (30).
    const DetailRow longTalk{"L1: ", std::string(60, 'a'), "", true};
    const DetailRow shortRing{"L2: ", "Carolina", " (c2)", true};
    const DetailRow longRing{"L2: ", "Carolina Alphabetical", " (c2)", true};
    const DetailRow notice{"Hi", "", "", false};
    // 4 units of lead and 3 dots leave 13 letters of 20 units, or 33 of 40.
    const std::wstring cutTalkOneLine = L"L1: " + std::wstring(13, L'a') + L"...";
    const std::wstring cutTalkTwoLines = L"L1: " + std::wstring(33, L'a') + L"...";
    struct Case {
        const char* what;
        std::vector<DetailRow> rows;
        // Matched to the rows by position. It may be shorter than the rows: those past its end,
        // such as the notice, do not ring.
        std::vector<bool> ringing;
        float height;
        std::wstring shown;
    } cases[] = {
        {"the talking row takes the line the ringing one leaves", {longTalk, shortRing}, {false, true}, 30,
         cutTalkTwoLines + L"\nL2: Carolina (c2)"},
        {"the ringing row first", {longTalk, longRing}, {false, true}, 30,
         cutTalkOneLine + L"\nL2: Carolina Alphabetical (c2)"},
        {"in order when none rings", {longTalk, longRing}, {}, 30, cutTalkTwoLines + L"\nL2: Carolina... (c2)"},
        {"a notice leaves no line over", {longTalk, longRing, notice}, {false, true}, 30,
         cutTalkOneLine + L"\nL2: Carolina... (c2)\nHi"},
        {"a one-line notice on four lines", {longTalk, longRing, notice}, {false, true}, 40,
         cutTalkOneLine + L"\nL2: Carolina Alphabetical (c2)\nHi"},
        {"a lone call takes the free lines", {longTalk}, {}, 30, L"L1: " + std::wstring(53, L'a') + L"..."},
        {"at most the lines it needs", {{"L1: ", std::string(30, 'a'), "", true}, notice}, {}, 40,
         L"L1: " + std::wstring(30, L'a') + L"\nHi"},
        {"no whole line over", {longTalk, longRing}, {false, true}, 29.5f,
         cutTalkOneLine + L"\nL2: Carolina... (c2)"},
    };
    // A height of 30 gives three lines, so two rows leave one over and three rows none. At 29.5
    // only two whole lines fit, and the ringing row is cut as well.
    for (const Case& c : cases)
        EXPECT_EQ(fittedDetail(c.rows, c.height, wrappedAt(200), c.ringing), c.shown) << c.what;
}

// Glyphs of a taller fallback font make the lines given out more than the box
// holds: each line's row keeps to one line.
TEST(DetailFit, TallerGlyphsKeepEachRowToOneLine)
{
    const MeasureWrapped plain = wrappedAt(200);
    auto tallT = [&](const std::wstring& text) {
        WrappedSize size = plain(text);
        // Lines holding a T are 15 high in place of 10, while their number stays the same.
        if (text.find(L'T') != std::wstring::npos)
            size.height *= 1.5f;
        return size;
    };
    const std::vector<DetailRow> rows = {{"L1: ", std::string(60, 'T'), "", true}};
    // Three lines would fit at 10 each but take 45 with the tall glyphs, so the row falls back to
    // one line of 20 units.
    EXPECT_EQ(fittedDetail(rows, 30, tallT), L"L1: " + std::wstring(13, L'T') + L"...");
    // All 64 units need four lines of 15, which fill the 60 exactly, so nothing is cut.
    EXPECT_EQ(fittedDetail(rows, 60, tallT), L"L1: " + std::wstring(60, L'T'));
}

// The limit counts UTF-16 units, and the result is the longest start of the text within it that
// ends between characters. It may be empty: a letter whose accent does not fit goes too, and so
// does a hand without its skin tone.
TEST(DetailFit, WholeCharactersNeverEndInsideOne)
{
    // A flag is two indicators of two units each, paired from where their run starts: six units
    // keep one flag of two, and after an "x" three units keep only the "x".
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
