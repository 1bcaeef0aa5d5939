// The display's rows as the phone core fills them and the phone page paints
// them: both lines and the notice show whatever the callers' names are, at
// the default and the smallest window size. Needs an X display under Wine.
#include "PaintHarness.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/PhoneCore.h"
#include "app/platform/TextConversion.h"
#include "engine/flat/Softphone.h"

namespace velphone {
namespace {
namespace phone_detail_paint_test {
namespace phone_detail_paint_test {

// Sends engine events into a real phone core, takes the view state it builds, and paints that
// state in a real window to see which rows the detail text ends up with. The renderer records the
// texts it draws; the tests pick out the wrapped one, split it at its newlines, compare each row
// with the caller's name or notice, and lay the text out again to check that it stays in its box.
// A core and its data folder last for one case, while a window serves one size or one case.
struct SilentHost : PhonePlatform {
    void post(std::function<void()>) override {}
    void stateChanged() override {}
    std::string recordingsFolder() override { return {}; }
};

// A phone core with a data folder of its own and a clock that stands still.
struct CoreWithCalls {
    std::filesystem::path folder;
    SilentHost host;
    std::unique_ptr<PhoneCore> core;

    explicit CoreWithCalls(const std::string& name)
    {
        folder = std::filesystem::temp_directory_path() / ("velmora-detail-" + name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        core = std::make_unique<PhoneCore>(host, folder.string());
        // The duration in "Talking 00:00" stays at zero because this clock does not move; the
        // expected rows spell it out.
        core->setClock([] { return int64_t{1'765'000'000'000}; });
    }
    ~CoreWithCalls()
    {
        // The core goes before its folder, so it is no longer using the files when they are
        // removed. A failed removal is ignored.
        core.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Hands the core an event directly, in place of the engine. What the texts mean depends on the
    // type: an incoming call carries the address in text1 and the name in text2, a call state
    // carries the address in text2.
    void event(int type, int callId, int value1, std::string text1, std::string text2)
    {
        EngineEvent e;
        e.type = type;
        e.callId = callId;
        e.value1 = value1;
        e.text1 = std::move(text1);
        e.text2 = std::move(text2);
        core->onEvent(e);
    }
    // Line 1 talks to the first caller while the second rings on line 2.
    void twoCalls(const std::string& first, const std::string& second)
    {
        event(SoftphoneEventIncomingCall, 1, 0, "sip:200@example.org", first);
        event(SoftphoneEventCallState, 1, line_state::kConnected, {}, "sip:200@example.org");
        event(SoftphoneEventIncomingCall, 2, 0, "sip:201@example.org", second);
    }
};

// Splits at newlines and keeps empty rows. It starts with one row, so an empty text gives one
// empty row rather than none, and callers have to look at the content as well as the count.
std::vector<std::wstring> splitRows(const std::wstring& text)
{
    std::vector<std::wstring> rows(1);
    for (wchar_t c : text) {
        if (c == L'\n')
            rows.emplace_back();
        else
            rows.back().push_back(c);
    }
    return rows;
}

// The row shows its lead, the caller whole or a start of it with "...", and
// its tail; the start ends on a whole character.
::testing::AssertionResult showsRow(const std::wstring& shown, const std::string& lead, const std::string& caller,
                                    const std::string& tail)
{
    const std::wstring l = utf8ToWide(lead), c = utf8ToWide(caller), t = utf8ToWide(tail);
    if (shown == l + c + t)
        return ::testing::AssertionSuccess();
    const size_t fixed = l.size() + 3 + t.size();
    if (shown.size() < fixed || shown.compare(0, l.size(), l) != 0 ||
        shown.compare(shown.size() - t.size() - 3, 3 + t.size(), L"..." + t) != 0)
        return ::testing::AssertionFailure() << "not the line's row: " << wideToUtf8(shown);
    // What stands between the lead and the dots. It may be empty, which passes as a name cut to
    // nothing; one longer than the caller fails the comparison.
    const std::wstring start = shown.substr(l.size(), shown.size() - fixed);
    if (c.compare(0, start.size(), start) != 0)
        return ::testing::AssertionFailure() << "not a start of the caller: " << wideToUtf8(shown);
    // Text is UTF-16 here, so an emoji takes two units: U+1F4DE is D83D DCDE. A start that ends in
    // the range D800 to DBFF has lost the second half of its pair.
    if (!start.empty() && start.back() >= 0xD800 && start.back() <= 0xDBFF)
        return ::testing::AssertionFailure() << "half a character: " << wideToUtf8(shown);
    return ::testing::AssertionSuccess();
}

// Paints the state and returns what the detail drew; empty text when it drew nothing.
Renderer::DrawnText paintedDetail(PaintHarness& h, const PhoneViewState& state)
{
    std::vector<Renderer::DrawnText> drawn;
    // The renderer records into this local vector, so the pointer must be cleared before
    // returning, or the next paint would write to a vector that is gone. A failed paint is
    // reported with EXPECT, which goes on to the clearing.
    h.renderer.drawnTexts = &drawn;
    h.core.state = state;
    EXPECT_EQ(h.paint(), S_OK);
    h.renderer.drawnTexts = nullptr;
    // The detail is recognised as the first text drawn with wrapping.
    auto detail = std::find_if(drawn.begin(), drawn.end(), [](const auto& d) { return d.wrap; });
    return detail == drawn.end() ? Renderer::DrawnText{} : *detail;
}

TEST(PhonePaintRows, BothLinesAndTheNoticeShowWhateverTheCallersNames)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display";
    const std::string longLatin = "Northwind Regional Switchboard and Customer Care Centre, Accounts Payable Dept., "
                                  "Extension 4471";
    ASSERT_EQ(longLatin.size(), 95u);
    std::string longCyrillic;
    // The limit is in bytes, two for each Cyrillic letter. A round adds 17 bytes, so the loop
    // stops after 12 rounds with 204 bytes, or 108 characters.
    while (longCyrillic.size() < 95 * 2)
        longCyrillic += "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xBF\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x8F "; // "Компания "
    std::string longEmoji = "Team ";
    // Each round adds 15 bytes to the first 5, so six rounds give 95. The neighbouring surrogate
    // pairs give a cut the chance to fall inside a character.
    while (longEmoji.size() < 95)
        longEmoji += "\xF0\x9F\x93\x9E\xF0\x9F\x8E\x89 Party ";
    const std::string shortNotice = "DTMF received: 5";
    const std::string longNotice =
        "Audio error: audio device failed to start: WASAPI: no capture device; no playout device";
    struct Case {
        const char* what;
        std::string first, second, notice;
    } cases[] = {
        {"a long caller on line 1", longLatin, "Anna Alpha", shortNotice},
        {"long callers on both lines", longLatin, longLatin, shortNotice},
        {"short names", "Bob", "Carol", shortNotice},
        {"short names and a long notice", "Bob", "Anna Alpha", longNotice},
        {"a long Cyrillic caller", longCyrillic, longCyrillic, shortNotice},
        {"a long caller with emoji", longEmoji, longEmoji, shortNotice},
        {"long callers, no notice", longLatin, longLatin, ""},
    };
    // Width and height are in device-independent units; the window's pixel size is worked out from
    // them and the dpi.
    struct Size {
        float width, height, dpi;
    } sizes[] = {{420, 780, 96}, {300, 560, 96}, {420, 780, 144}};
    // One state for each case, in the order of the cases, so that a case's index also finds its
    // state. They are copies that outlast their cores and are painted again at each size.
    std::vector<PhoneViewState> states;
    for (const Case& c : cases) {
        // The case's index names the folder, which keeps the cases' data apart.
        CoreWithCalls phone(std::to_string(&c - cases));
        phone.twoCalls(c.first, c.second);
        if (!c.notice.empty())
            phone.core->showNotice(c.notice);
        states.push_back(phone.core->viewState());
    }
    for (const Size& size : sizes) {
        PaintHarness h;
        // The window is opened in pixels: 420 x 780 at 144 dpi becomes 630 x 1170, which the
        // harness turns back into a 420 x 780 layout.
        ASSERT_TRUE(h.open(int(size.width * size.dpi / 96), int(size.height * size.dpi / 96), size.dpi));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(int(size.width)) + "x" +
                         std::to_string(int(size.height)) + ", " + std::to_string(int(size.dpi)) + " dpi");
            const Renderer::DrawnText detail = paintedDetail(h, states[&c - cases]);
            const std::vector<std::wstring> rows = splitRows(detail.text);
            const size_t expected = c.notice.empty() ? 2 : 3;
            // The rows are indexed below, so a wrong count must stop this case; continuing instead
            // of asserting lets the other cases still run.
            if (rows.size() != expected) {
                ADD_FAILURE() << rows.size() << " rows: " << wideToUtf8(detail.text);
                continue;
            }
            EXPECT_TRUE(showsRow(rows[0], "Line 1: Talking 00:00  ", c.first, ""));
            EXPECT_TRUE(showsRow(rows[1], "Line 2: Incoming call from  ", c.second, "  (click 2)"));
            if (!c.notice.empty()) {
                const std::wstring notice = utf8ToWide(c.notice);
                const bool whole = rows[2] == notice;
                // A cut notice ends in the single character U+2026, unlike a caller's three dots,
                // and must keep at least one character of the notice before it.
                const bool cut = rows[2].size() > 1 && rows[2].back() == L'\u2026' &&
                                 notice.compare(0, rows[2].size() - 1, rows[2], 0, rows[2].size() - 1) == 0;
                // Only the long notice may be cut; the short one has to appear whole at each size.
                EXPECT_TRUE(c.notice == shortNotice ? whole : whole || cut) << wideToUtf8(rows[2]);
            }
            // showsRow would also accept a cut name, so the short one is compared exactly.
            if (c.first == "Bob")
                EXPECT_EQ(rows[0], L"Line 1: Talking 00:00  Bob");
            // Each case fills the display's three lines, all within the box:
            // without a notice the ringing caller takes the free one.
            const DWRITE_TEXT_METRICS metrics = laidOut(h.renderer, detail);
            EXPECT_EQ(metrics.lineCount, 3u) << wideToUtf8(detail.text);
            // The small allowances here and below keep float rounding from failing a text that
            // just fits.
            EXPECT_LE(metrics.height, detail.rect.bottom - detail.rect.top + 0.01f) << wideToUtf8(detail.text);
            EXPECT_LE(metrics.width, detail.rect.right - detail.rect.left + 0.5f) << wideToUtf8(detail.text);
        }
    }
}

// A name that fits keeps its whole row; a call on line 1 alone with a long
// name leaves the notice its line.
TEST(PhonePaintRows, AShortNameShowsWholeAndALongOneLeavesTheNoticeInSight)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display";
    const std::string lead = "Line 1: Incoming call from  ", notice = "Hold works during a call";
    // 95 letters without a space against a name that easily fits, both in the smallest window.
    for (const std::string& caller : {std::string(95, 'M'), std::string("Bob")}) {
        CoreWithCalls phone("one-" + caller.substr(0, 3));
        phone.event(SoftphoneEventIncomingCall, 1, 0, "sip:200@example.org", caller);
        phone.core->showNotice(notice);
        PaintHarness h;
        ASSERT_TRUE(h.open(300, 560, 96));
        const std::wstring shown = paintedDetail(h, phone.core->viewState()).text;
        const std::vector<std::wstring> rows = splitRows(shown);
        // The second row is read below, so the count has to be right to go on.
        ASSERT_EQ(rows.size(), 2u) << wideToUtf8(shown);
        EXPECT_TRUE(showsRow(rows[0], lead, caller, ""));
        // Holds both ways: "Bob" must be whole, and the 95 letters must have been cut.
        EXPECT_EQ(rows[0] == utf8ToWide(lead + caller), caller == "Bob") << wideToUtf8(shown);
        EXPECT_EQ(rows[1], utf8ToWide(notice));
    }
}

// With no notice the display has a line to spare: the caller ringing on line
// 2 shows whole beside a short or a long name on line 1, and a lone call with
// a long name takes the free lines before its name is cut.
TEST(PhonePaintRows, AFreeLineShowsWhoCalls)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display";
    // The same 95-character name as in the first test, this time with no notice to compete for the
    // lines.
    const std::string longLatin = "Northwind Regional Switchboard and Customer Care Centre, Accounts Payable Dept., "
                                  "Extension 4471";
    // One word wider than the display: it does not wrap.
    const std::string longWord(95, 'N');
    struct Case {
        const char* what;
        std::string first, second;
    } cases[] = {
        {"Carol beside Bob", "Bob", "Carol"},
        {"Anna Alpha beside Bob", "Bob", "Anna Alpha"},
        {"Anna Alpha beside a long name", longLatin, "Anna Alpha"},
        {"Carol beside a long word", longWord, "Carol"},
        {"a lone call with a long name", longLatin, ""},
        {"a lone call with a long word", longWord, ""},
    };
    struct Size {
        int width, height;
    } sizes[] = {{420, 780}, {300, 560}};
    for (const Size& size : sizes) {
        PaintHarness h;
        ASSERT_TRUE(h.open(size.width, size.height, 96));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            // The folder names come round again at the second size. That works because each core
            // is gone by the end of its turn and the constructor empties the folder first.
            CoreWithCalls phone("free-" + std::to_string(&c - cases));
            // An empty second name stands for a lone call, which is left ringing, so its row leads
            // with "Incoming call from" and not "Talking".
            if (c.second.empty()) {
                phone.event(SoftphoneEventIncomingCall, 1, 0, "sip:200@example.org", c.first);
            } else {
                phone.twoCalls(c.first, c.second);
            }
            const Renderer::DrawnText detail = paintedDetail(h, phone.core->viewState());
            const std::vector<std::wstring> rows = splitRows(detail.text);
            const DWRITE_TEXT_METRICS metrics = laidOut(h.renderer, detail);
            EXPECT_LE(metrics.height, detail.rect.bottom - detail.rect.top + 0.01f) << wideToUtf8(detail.text);
            EXPECT_LE(metrics.width, detail.rect.right - detail.rect.left + 0.5f) << wideToUtf8(detail.text);
            if (c.second.empty()) {
                ASSERT_EQ(rows.size(), 1u) << wideToUtf8(detail.text);
                EXPECT_TRUE(showsRow(rows[0], "Line 1: Incoming call from  ", c.first, ""));
                // Rows count newlines, lines count the wrapping: the single row has to spread over
                // two lines or more, so a name cut down to one line fails.
                EXPECT_GE(metrics.lineCount, 2u) << wideToUtf8(detail.text);
                continue;
            }
            ASSERT_EQ(rows.size(), 2u) << wideToUtf8(detail.text);
            EXPECT_TRUE(showsRow(rows[0], "Line 1: Talking 00:00  ", c.first, ""));
            EXPECT_EQ(rows[1], utf8ToWide("Line 2: Incoming call from  " + c.second + "  (click 2)"));
        }
    }
}

}  // namespace phone_detail_paint_test
}  // namespace phone_detail_paint_test
} // namespace
} // namespace velphone
