// Painting the phone page for real; needs an X display under Wine.
#include "PaintHarness.h"

#include "app/platform/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velphone {
namespace {
namespace phone_paint_test {
namespace phone_paint_test {

// Paints the phone page into a real window and checks what the renderer keeps between paints, what
// it rebuilds after its device resources are dropped, when the view calls itself stale, and how a
// long notice is cut. The tests set the scripted core's state, paint, and then look at the
// renderer's counts, its recorded texts or the view. Tests on the fixture share its window setup
// at 96 dpi; the others open a harness themselves, after checking for a display.
struct PhonePaint : ::testing::Test {
    PaintHarness h;
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the bodies can count on an
        // open window.
        if (!hasDisplay())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(h.open(420, 780, 96));
    }
};

TEST_F(PhonePaint, RepaintsReuseEveryCachedObject)
{
    h.core.state = busyState();
    ASSERT_EQ(h.paint(), S_OK);
    // The first paint fills the caches; the same state painted again must add nothing to them.
    const size_t brushes = h.renderer.brushCount(), formats = h.renderer.textFormatCount(),
                 geometries = h.renderer.geometryCount();
    EXPECT_GT(brushes, 5u);
    EXPECT_GE(geometries, 10u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(h.paint(), S_OK);
    EXPECT_EQ(h.renderer.brushCount(), brushes);
    EXPECT_EQ(h.renderer.textFormatCount(), formats);
    EXPECT_EQ(h.renderer.geometryCount(), geometries);
    // The paint enabled the call keys from the state.
    EXPECT_FALSE(h.view.enabled[0]);
    // The busy state has canCall false and hasCall true, which these two keys mirror.
    EXPECT_TRUE(h.view.enabled[1]);
}

TEST_F(PhonePaint, BrushesShareByRoundedColourWithTheFirstExactColour)
{
    ID2D1SolidColorBrush* a = h.renderer.brush(D2D1::ColorF(0.5f, 0.2f, 0.1f));
    // The reds differ by 0.0005, well under one step of an 8-bit channel (about 0.004), so the
    // second request gets the first brush, with its exact 0.5.
    ID2D1SolidColorBrush* b = h.renderer.brush(D2D1::ColorF(0.5005f, 0.2f, 0.1f));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_FLOAT_EQ(b->GetColor().r, 0.5f);
}

TEST_F(PhonePaint, PicturesDecodeFromTheProgramsResources)
{
    ID2D1Bitmap* logo = h.renderer.image(201);
    ID2D1Bitmap* banner = h.renderer.image(202);
    ASSERT_NE(logo, nullptr);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(logo->GetPixelSize().width, 88u);
    EXPECT_EQ(logo->GetPixelSize().height, 52u);
    EXPECT_EQ(banner->GetPixelSize().width, 232u);
    EXPECT_EQ(banner->GetPixelSize().height, 73u);
    EXPECT_EQ(h.renderer.image(203), nullptr); // no such resource, remembered as empty
}

TEST(PhonePaintOrder, APictureAskedForBeforeTheTargetStillShowsOnceThereIsOne)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display";
    PaintHarness h;
    ASSERT_TRUE(h.open(420, 780, 96));
    // Drops the target that open() made, so the next request has nowhere to create a bitmap. That
    // null must not be remembered, unlike the one for a missing resource, or the picture would
    // stay away once a target exists.
    h.renderer.discardDeviceResources();
    EXPECT_EQ(h.renderer.image(202), nullptr);
    ASSERT_NE(h.renderer.target(h.hwnd), nullptr);
    EXPECT_NE(h.renderer.image(202), nullptr);
}

TEST_F(PhonePaint, AfterADeviceResetTheNextPaintDrawsAgain)
{
    ASSERT_EQ(h.paint(), S_OK);
    // Brushes belong to the target that made them, so they go with it. The next paint asks for the
    // target again, and that builds a new one.
    h.renderer.discardDeviceResources();
    EXPECT_EQ(h.renderer.brushCount(), 0u);
    EXPECT_EQ(h.renderer.currentTarget(), nullptr);
    ASSERT_EQ(h.paint(), S_OK);
    EXPECT_GT(h.renderer.brushCount(), 0u);
    EXPECT_NE(h.renderer.image(201), nullptr);
}

// The idle display draws the clock and the date: a tick must repaint when
// the minute turns, though the core's state stayed the same.
TEST_F(PhonePaint, TheIdleClockTurnsWithTheMinute)
{
    const int64_t minute = 60000;
    const int64_t start = 29600000LL * minute + 30000; // a minute's middle
    struct Case {
        const char* what;
        std::string display;
        // Milliseconds after the paint. From the middle of a minute, 29000 ends one second short
        // of the next and 30000 lands exactly on it. The day case moves on 24 hours, where the
        // clock face can read the same and only the date tells.
        int64_t later;
        bool stale;
    };
    const Case cases[] = {
        {"within the minute", "", 29000, false},
        {"the minute turned", "", 30000, true},
        {"the day turned", "", 24 * 60 * minute, true},
        {"a number hides the clock", "123", 30000, false},
    };
    int64_t clock = start;
    // The view reads the variable by reference, so assigning to clock moves its time.
    h.view.now = [&clock] { return clock; };
    for (const Case& c : cases) {
        h.core.state = PhoneViewState{};
        h.core.state.display = c.display;
        // The case before left the clock moved on; it goes back before this case's paint.
        clock = start;
        ASSERT_EQ(h.paint(), S_OK);
        EXPECT_FALSE(h.view.looksStale()) << c.what;
        clock = start + c.later;
        EXPECT_EQ(h.view.looksStale(), c.stale) << c.what;
    }
}

TEST_F(PhonePaint, EveryStateAndSizePaints)
{
    PhoneViewState idle;
    PhoneViewState blinkOff = busyState();
    blinkOff.blinkOn = false;
    blinkOff.lineBadges[0] = 4;
    blinkOff.display = std::string(5000, '9'); // far wider than the display
    for (const PhoneViewState& s : {idle, busyState(), blinkOff}) {
        h.core.state = s;
        for (auto [w, hgt] : {std::pair{420.0f, 780.0f}, {300.0f, 1000.0f}, {700.0f, 560.0f}, {10.0f, 10.0f}}) {
            // Only the layout changes size, the window stays 420 x 780. The 10 x 10 layout leaves
            // almost no room, and painting must still succeed.
            h.view.layout(w, hgt);
            EXPECT_EQ(h.paint(), S_OK) << w << "x" << hgt;
        }
    }
}

TEST(PhonePaintDetail, ALongNoticeShowsWholeLinesOnly)
{
    if (!hasDisplay())
        GTEST_SKIP() << "no display";
    const std::string notice = "Audio error: audio device failed to start: WASAPI: no capture device; no playout device";
    struct Case {
        const char* what;
        float dpi;
        std::string detail;
        bool overflows; // more lines than the box holds, whatever the font
    } cases[] = {
        {"the notice at 96 dpi", 96, notice, false},
        {"the notice at 144 dpi", 144, notice, false},
        {"the notice three times", 96, notice + " " + notice + " " + notice, true},
        {"a short notice", 96, "Audio error: no capture device", false},
    };
    for (const Case& c : cases) {
        PaintHarness h;
        ASSERT_TRUE(h.open(int(420 * c.dpi / 96), int(780 * c.dpi / 96), c.dpi)) << c.what;
        std::vector<Renderer::DrawnText> drawn;
        h.renderer.drawnTexts = &drawn;
        h.core.state.rows = {DetailRow{c.detail, "", "", false}};
        ASSERT_EQ(h.paint(), S_OK) << c.what;
        auto detail = std::find_if(drawn.begin(), drawn.end(), [](const auto& d) { return d.wrap; });
        ASSERT_NE(detail, drawn.end()) << c.what;
        const float room = detail->rect.bottom - detail->rect.top + 0.01f;
        // The drawn text's own box and format with the full notice put in: measuring this tells
        // whether a cut was needed, whatever font is installed.
        Renderer::DrawnText whole = *detail;
        whole.text = utf8ToWide(c.detail);
        const bool fits = laidOut(h.renderer, whole).height <= room;
        // Makes sure that this case really reaches the checks for a cut notice below.
        if (c.overflows)
            ASSERT_FALSE(fits) << c.what;

        const DWRITE_TEXT_METRICS metrics = laidOut(h.renderer, *detail);
        const std::string shown = wideToUtf8(detail->text);
        EXPECT_LE(metrics.height, room) << c.what << ": " << shown;
        if (fits) {
            EXPECT_EQ(shown, c.detail) << c.what;
            continue;
        }
        // A cut notice must still use two lines or more, not shrink to one.
        EXPECT_GE(metrics.lineCount, 2u) << c.what << ": " << shown;
        ASSERT_TRUE(detail->text.size() > 1 && detail->text.back() == L'\u2026') << c.what << ": " << shown;
        const std::string kept = wideToUtf8(detail->text.substr(0, detail->text.size() - 1));
        // Without its closing ellipsis the text must be the beginning of the notice: rfind from
        // position 0 gives 0 only for a match at the very start.
        EXPECT_EQ(c.detail.rfind(kept, 0), 0u) << c.what << ": " << shown;
    }
}

}  // namespace phone_paint_test
}  // namespace phone_paint_test
} // namespace
} // namespace velphone
