// The phone page on the real phone core (engine made, not started).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/core/PhoneCore.h"
#include "desktop/shell/ShellRules.h"
#include "desktop/view/PhoneView.h"

namespace velphone {
namespace {
namespace phone_core_view_test {
namespace phone_core_view_test {

// Presses and drags on the phone page and checks what reaches a real PhoneCore's dial string and
// stored settings. The fixture makes an empty data folder, then the core on it, then a view on the
// core, laid out at 420 x 780; the tests aim at the view's own rectangles. The host drops posted
// work, so the tests see just what happens within the calls themselves.
struct QuietHost : PhonePlatform {
    void post(std::function<void()>) override {}
    void stateChanged() override {}
    std::string recordingsFolder() override { return {}; }
};

struct PhoneCoreView : ::testing::Test {
    std::filesystem::path folder;
    QuietHost host;
    std::unique_ptr<PhoneCore> core;
    std::unique_ptr<PhoneView> view;

    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-view-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut short can leave settings behind, and they would leak into this test.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        core = std::make_unique<PhoneCore>(host, folder.string());
        // There is no renderer: the view is laid out and clicked here, not painted.
        view = std::make_unique<PhoneView>(nullptr, core.get());
        view->layout(420, 780);
    }
    void TearDown() override
    {
        // The view points at the core, so it goes first.
        view.reset();
        core.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Presses the item's centre, and releases only if the view took the press.
    void click(int32_t item)
    {
        const D2D1_RECT_F& r = view->items[item];
        const float x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        if (view->buttonDown(x, y))
            view->buttonUp(x, y);
    }
};

TEST_F(PhoneCoreView, TheKeypadStopsAtTheDialStringCap)
{
    for (size_t i = 0; i < kMaxDialLength + 20; ++i)
        click(6); // "7"
    EXPECT_EQ(core->dialText(), std::string(kMaxDialLength, '7'));
    // Backspace frees one place at the cap; without it the '#' would have no room.
    click(ItemBackspace);
    click(ItemKeyLast);
    EXPECT_EQ(core->dialText().back(), '#');
}

TEST_F(PhoneCoreView, AMicrophoneDragIsSavedOnceWhenItEnds)
{
    const int before = core->store.loadSettings().micLevel;
    const D2D1_RECT_F t = view->micTrack;
    const float y = (t.top + t.bottom) / 2;
    // Press at 90%, drag to 10%, release at 25%: the positions differ, so a saved 25 can come only
    // from the release.
    ASSERT_TRUE(view->buttonDown(t.left + (t.right - t.left) * 0.9f, y));
    view->mouseMove(t.left + (t.right - t.left) * 0.1f, y);
    EXPECT_EQ(core->store.loadSettings().micLevel, before); // heard, not yet saved
    view->buttonUp(t.left + (t.right - t.left) * 0.25f, y);
    EXPECT_EQ(core->settings.micLevel, 25);
    EXPECT_EQ(core->store.loadSettings().micLevel, 25);
}

}  // namespace phone_core_view_test
}  // namespace phone_core_view_test
} // namespace
} // namespace velphone
