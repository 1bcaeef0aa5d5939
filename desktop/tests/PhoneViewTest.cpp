#include "desktop/view/PhoneView.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace phone_view_test {
namespace phone_view_test {

constexpr float kEps = 0.01f;

void expectRect(const D2D1_RECT_F& r, float l, float t, float rr, float b)
{
    EXPECT_NEAR(r.left, l, kEps);
    EXPECT_NEAR(r.top, t, kEps);
    EXPECT_NEAR(r.right, rr, kEps);
    EXPECT_NEAR(r.bottom, b, kEps);
}

D2D1_POINT_2F centre(const D2D1_RECT_F& r)
{
    return D2D1_POINT_2F{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

TEST(PhoneLayout, ExampleWindow)
{
    PhoneLayout l;
    l.layout(420, 780);
    EXPECT_NEAR(l.contentWidth, 396, kEps);
    expectRect(l.items[0], 17, 388.85f, 84, 442.85f);
    expectRect(l.items[ItemCall], 243, 465.85f, 318, 540.85f);
    EXPECT_NEAR(l.items[ItemSpeakerMute].top, 672, kEps);
    EXPECT_NEAR(l.items[ItemSpeakerMute].bottom, 720, kEps);
    EXPECT_NEAR(l.items[ItemMicMute].top, 720, kEps);
    EXPECT_NEAR(l.items[ItemMicMute].bottom, 768, kEps);
    expectRect(l.speakerTrack, 76, 672, 392, 720);
}

TEST(PhoneLayout, NarrowTallAndLowWindows)
{
    PhoneLayout tall;
    tall.layout(300, 1000);
    EXPECT_NEAR(tall.contentWidth, 276, kEps);
    PhoneLayout normal;
    normal.layout(300, 700);
    // The extra height goes to the display (4/7) and the three gaps (1/7 each).
    const float extra = 300;
    EXPECT_NEAR((tall.display.bottom - tall.display.top) - (normal.display.bottom - normal.display.top),
                extra * 4 / 7, 0.5f);
    EXPECT_NEAR(tall.items[ItemMicLevel].bottom - normal.items[ItemMicLevel].bottom, extra * 7 / 7, 0.5f);

    PhoneLayout low;
    low.layout(700, 560);
    const float s = std::max((536 - 144) / 1.246f, 180.0f);
    EXPECT_NEAR(low.contentWidth, s, kEps);
    EXPECT_NEAR(low.header.left, (676 - s) / 2 + 12, kEps); // centred
    EXPECT_NEAR(700 - low.header.right, low.header.left, kEps);

    // Nothing tiny or empty makes a negative content width.
    PhoneLayout none;
    none.layout(0, 0);
    EXPECT_GE(none.contentWidth, 0);
}

TEST(PhoneLayout, HitShapes)
{
    PhoneLayout l;
    l.layout(420, 780);
    bool all[4] = {true, true, true, true};
    const D2D1_RECT_F key = l.items[4];
    EXPECT_EQ(l.hitTest(centre(key).x, centre(key).y, true, all), 4);
    // The corner of an oval key is outside it.
    EXPECT_EQ(l.hitTest(key.left + 1, key.top + 1, true, all), -1);
    // Rectangles take their left and top edges but not the right and bottom ones.
    const D2D1_RECT_F back = l.items[ItemBackspace];
    EXPECT_EQ(l.hitTest(back.left, back.top, false, all), ItemBackspace);
    EXPECT_EQ(l.hitTest(back.left, back.top, true, all), -1); // nothing to erase
    EXPECT_EQ(l.hitTest(back.right, back.top, false, all), -1);
    bool none[4] = {false, false, false, false};
    const D2D1_POINT_2F call = centre(l.items[ItemCall]);
    EXPECT_EQ(l.hitTest(call.x, call.y, true, all), ItemCall);
    EXPECT_EQ(l.hitTest(call.x, call.y, true, none), -1);
    // A point on a mute button is the toggle, further right the slider row.
    EXPECT_EQ(l.hitTest(l.items[ItemMicMute].left + 5, l.items[ItemMicMute].top + 5, true, all), ItemMicMute);
    EXPECT_EQ(l.hitTest(l.micTrack.left, l.micTrack.top + 5, true, all), ItemMicLevel);

    auto tips = l.tooltips();
    ASSERT_EQ(tips.size(), 11u);
    EXPECT_EQ(tips.front().item, ItemLine1);
    EXPECT_EQ(std::wstring(tips[2].text), L"Call logs and phone book");
    EXPECT_EQ(std::wstring(tips.back().text), L"Transfer to the number typed");
}

TEST(PhoneLayout, SliderValues)
{
    const D2D1_RECT_F track{100, 0, 300, 48};
    struct Case {
        float x;
        int32_t value;
    } cases[] = {{100, 0}, {300, 100}, {500, 100}, {-50, 0}, {201, 51}, {199, 50}, {101, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(PhoneLayout::sliderValue(track, c.x), c.value) << c.x;
    EXPECT_EQ(PhoneLayout::sliderValue(D2D1_RECT_F{5, 0, 5, 48}, 10), 0);
}

std::vector<TextCluster> unitClusters(const std::wstring& text)
{
    return std::vector<TextCluster>(text.size(), TextCluster{10, 1});
}

TEST(NumberTrim, KeepsTheTailBehindAnEllipsis)
{
    struct Case {
        std::wstring text;
        float limit;
        std::wstring shown;
    } cases[] = {
        {L"12345", 50, L"12345"},         // fits
        {L"123456", 50, L"\u20263456"},   // two removed, the first left becomes the ellipsis
        {L"12", 5, L"2"},                 // one left: no ellipsis
        {L"", 50, L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimNumberFront(c.text, c.limit, unitClusters), c.shown) << c.limit;

    // A surrogate pair is one cluster and goes whole.
    const std::wstring pair = L"\xD83D\xDE00" L"123";
    std::vector<TextCluster> clusters{{10, 2}, {10, 1}, {10, 1}, {10, 1}};
    EXPECT_EQ(trimNumberClusters(pair, clusters, 30, false), L"\u202623");

    // A failed measurement shows the text as it is.
    EXPECT_EQ(trimNumberClusters(L"123", {}, 5, false), L"123");
}

TEST(NumberTrim, LongNumbersAreMeasuredOnceAndOnlyTheirTail)
{
    const std::wstring huge(100000, L'7');
    int measured = 0;
    size_t longest = 0;
    auto measure = [&](const std::wstring& text) {
        ++measured;
        longest = std::max(longest, text.size());
        return unitClusters(text);
    };
    const std::wstring shown = trimNumberFront(huge, 95, measure);
    EXPECT_EQ(measured, 1);
    EXPECT_LE(longest, kDisplayMeasureMax);
    EXPECT_EQ(shown, L"\u2026" + std::wstring(8, L'7'));
}

// The core as the view sees it, recording what the view asks of it.
struct FakeCore : PhoneViewCore {
    PhoneViewState state;
    std::string digits;
    std::vector<std::string> calls;
    std::vector<int> previews;
    std::vector<int> saves;

    PhoneViewState viewState() override { return state; }
    void pressDigit(char digit) override { digits += digit; }
    void backspace() override { calls.push_back("backspace"); }
    void clearDialString() override { calls.push_back("clear"); }
    void selectLine(int line) override { calls.push_back("line" + std::to_string(line)); }
    void toggleRecording() override { calls.push_back("record"); }
    void callVoicemail() override { calls.push_back("voicemail"); }
    void callOrAnswer() override { calls.push_back("call"); }
    void hangUp() override { calls.push_back("hangup"); }
    void toggleHold() override { calls.push_back("hold"); }
    void transfer() override { calls.push_back("transfer"); }
    void setSpeakerMuted(bool muted) override { calls.push_back(muted ? "speaker off" : "speaker on"); }
    void setMicMuted(bool muted) override { calls.push_back(muted ? "mic off" : "mic on"); }
    void previewMicLevel(int level) override { previews.push_back(level); }
    void setMicLevel(int level) override { saves.push_back(level); }
};

struct PhoneViewInput : ::testing::Test {
    FakeCore core;
    PhoneView view{nullptr, &core};
    PhoneViewInput() { view.layout(420, 780); }
    D2D1_POINT_2F at(int32_t item) { return centre(view.items[item]); }
    void click(int32_t item)
    {
        auto p = at(item);
        if (view.buttonDown(p.x, p.y))
            view.buttonUp(p.x, p.y);
    }
};

TEST_F(PhoneViewInput, KeysTapAndLongPress)
{
    click(ItemKeyZero);
    click(0);
    click(ItemKeyLast);
    EXPECT_EQ(core.digits, "01#");
    core.digits.clear();

    // Holding "0": "+" once, nothing on release.
    auto p = at(ItemKeyZero);
    ASSERT_TRUE(view.buttonDown(p.x, p.y));
    view.longPress();
    view.longPress();
    view.buttonUp(p.x, p.y);
    EXPECT_EQ(core.digits, "+");

    // A long press on another key does nothing; its release still types it.
    core.digits.clear();
    p = at(4);
    view.buttonDown(p.x, p.y);
    view.longPress();
    view.buttonUp(p.x, p.y);
    EXPECT_EQ(core.digits, "5");
}

TEST_F(PhoneViewInput, SlidingOffAndBackOn)
{
    auto p = at(1);
    auto away = at(ItemBook);
    ASSERT_TRUE(view.buttonDown(p.x, p.y));
    view.mouseMove(away.x, away.y);
    EXPECT_FALSE(view.pressedInside);
    view.longPress(); // no effect while outside
    view.buttonUp(away.x, away.y);
    EXPECT_EQ(core.digits, "");
    ASSERT_TRUE(view.buttonDown(p.x, p.y));
    view.mouseMove(away.x, away.y);
    view.mouseMove(p.x, p.y);
    EXPECT_TRUE(view.pressedInside);
    view.buttonUp(p.x, p.y);
    EXPECT_EQ(core.digits, "2");
    EXPECT_EQ(view.pressed, -1);
}

TEST_F(PhoneViewInput, BackspaceOnlyWithSomethingToErase)
{
    auto p = at(ItemBackspace);
    EXPECT_FALSE(view.buttonDown(p.x, p.y));
    core.state.display = "123";
    ASSERT_TRUE(view.buttonDown(p.x, p.y));
    view.buttonUp(p.x, p.y);
    ASSERT_TRUE(view.buttonDown(p.x, p.y));
    view.longPress();
    view.buttonUp(p.x, p.y);
    EXPECT_EQ(core.calls, (std::vector<std::string>{"backspace", "clear"}));
}

TEST_F(PhoneViewInput, CallKeysFollowTheStateNotTheLastPaint)
{
    // Nothing painted since the state changed: a click taken before the
    // repaint meets the keys as the state has them now.
    struct Row {
        const char* what;
        bool canCall, hasCall, canHold, canTransfer;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"idle, no number", false, false, false, false, {}},
        {"a number picked", true, false, false, false, {"call"}},
        {"in a call", false, true, true, true, {"hangup", "hold", "transfer"}},
        {"the call just ended", true, false, false, false, {"call"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (bool& e : view.enabled)
            e = !e; // what the last paint showed must not matter
        core.state.canCall = row.canCall;
        core.state.hasCall = row.hasCall;
        core.state.canHold = row.canHold;
        core.state.canTransfer = row.canTransfer;
        core.calls.clear();
        for (int32_t item : {ItemCall, ItemHangUp, ItemHold, ItemTransfer})
            click(item);
        EXPECT_EQ(core.calls, row.calls);
        EXPECT_EQ(view.pressed, -1);
    }
}

TEST_F(PhoneViewInput, EveryItemRunsItsAction)
{
    int book = 0, options = 0, advanced = 0;
    view.onBook = [&] { ++book; };
    view.onOptions = [&] { ++options; };
    view.onAdvanced = [&] { ++advanced; };
    core.state.canCall = core.state.hasCall = core.state.canHold = core.state.canTransfer = true;
    core.state.micMuted = true;
    for (int32_t item : {ItemLine1, ItemLine2, ItemBook, ItemOptions, ItemRecord, ItemVoicemail, ItemAdvanced,
                         ItemCall, ItemHangUp, ItemHold, ItemTransfer, ItemSpeakerMute, ItemMicMute})
        click(item);
    EXPECT_EQ(core.calls, (std::vector<std::string>{"line0", "line1", "record", "voicemail", "call", "hangup", "hold",
                                                    "transfer", "speaker off", "mic on"}));
    EXPECT_EQ(book + options + advanced, 3);
}

TEST_F(PhoneViewInput, MicrophoneDragIsHeardLiveAndSavedOnce)
{
    const D2D1_RECT_F t = view.micTrack;
    const float y = (t.top + t.bottom) / 2;
    view.micLevel = 50;
    ASSERT_TRUE(view.buttonDown(t.left + (t.right - t.left) * 0.2f, y));
    view.mouseMove(t.left + (t.right - t.left) * 0.6f, y);
    view.mouseMove(t.left + (t.right - t.left) * 0.6f, y); // unchanged: not applied again
    view.mouseMove(t.right + 500, y);                        // beyond the track: clamped
    EXPECT_TRUE(core.saves.empty());
    view.buttonUp(t.right + 500, y);
    EXPECT_EQ(core.previews, (std::vector<int>{20, 60, 100}));
    EXPECT_EQ(core.saves, (std::vector<int>{100}));

    // A drag that ends where it began saves nothing.
    ASSERT_TRUE(view.buttonDown(t.right, y));
    view.buttonUp(t.right, y);
    EXPECT_EQ(core.saves.size(), 1u);

    // Losing the mouse capture mid-drag keeps the last value and saves it.
    ASSERT_TRUE(view.buttonDown(t.left, y));
    view.cancelPress();
    EXPECT_EQ(view.micLevel, 0);
    EXPECT_EQ(core.saves, (std::vector<int>{100, 0}));
    EXPECT_EQ(view.pressed, -1);
}

TEST_F(PhoneViewInput, SpeakerDragSetsTheSystemVolume)
{
    std::vector<int> set;
    view.setSpeakerVolume = [&](int v) { set.push_back(v); };
    view.getSpeakerVolume = [] { return 35; };
    view.refreshVolume();
    EXPECT_EQ(view.speakerVolume, 35);
    const D2D1_RECT_F t = view.speakerTrack;
    const float y = (t.top + t.bottom) / 2;
    ASSERT_TRUE(view.buttonDown(t.right - 1, y));
    view.mouseMove(t.right + 40, y);
    view.cancelPress(); // Alt+Tab mid-drag: the last value stays
    EXPECT_EQ(set, (std::vector<int>{100}));
    EXPECT_EQ(view.speakerVolume, 100);
    EXPECT_TRUE(core.saves.empty());
}

}  // namespace phone_view_test
}  // namespace phone_view_test
} // namespace
} // namespace velphone
