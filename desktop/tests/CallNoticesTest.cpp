// The balloons of incoming and missed calls: a call that rang out unseen is
// always told, also when it raised the window to the front itself; none when
// the person had the phone in front or touched it after the raise.
#include "desktop/shell/CallNotices.h"

#include <gtest/gtest.h>

#include "FormPageHost.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velphone {
namespace {
namespace call_notices_test {

using Balloons = std::vector<std::pair<std::wstring, std::wstring>>;

// What happens around the phone, in order.
enum class Step {
    Ring,  // a call rings in while none did: the window is raised to the front
    Miss,  // a caller gives up
    Touch, // the person clicks or types in the window
    Leave, // the person brings another program to the front
};

TEST(CallNotices, MissedCallIsToldUnlessThePersonHadThePhoneInFront)
{
    struct Case {
        const char* name;
        bool inFrontBefore;
        std::vector<Step> steps;
        int missedBalloons;
    };
    const Case cases[] = {
        {"rang out in the tray, raised by the call", false, {Step::Ring, Step::Miss}, 1},
        {"in front all along", true, {Step::Ring, Step::Miss}, 0},
        {"touched after the raise", false, {Step::Ring, Step::Touch, Step::Miss}, 0},
        {"in front, then another program", true, {Step::Ring, Step::Leave, Step::Miss}, 1},
        // Lines 1 and 2 ring together (one raise), both callers give up.
        {"two ringing, both missed", false, {Step::Ring, Step::Miss, Step::Miss}, 2},
        // The window still stands where the first call put it.
        {"a later call, nobody back yet", false, {Step::Ring, Step::Miss, Step::Ring, Step::Miss}, 2},
        // Line 1 taken at the window, line 2 rings out beside it.
        {"a second call after the person came", false, {Step::Ring, Step::Touch, Step::Ring, Step::Miss}, 0},
        {"the person in front, a second call", true, {Step::Ring, Step::Ring, Step::Miss}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool front = c.inFrontBefore;
        Balloons balloons;
        CallNotices notices([&] { return front; },
                            [&](const std::wstring& title, const std::wstring& text) {
                                balloons.emplace_back(title, text);
                            });
        for (Step step : c.steps) {
            switch (step) {
            case Step::Ring:
                notices.beforeRaise();
                front = true;
                notices.incoming("Anna Alpha");
                break;
            case Step::Miss:
                notices.missed("Anna Alpha");
                break;
            case Step::Touch:
                notices.touched();
                break;
            case Step::Leave:
                front = false;
                break;
            }
        }
        int missed = 0, incoming = 0;
        for (const auto& [title, text] : balloons) {
            EXPECT_EQ(text, L"Anna Alpha");
            if (title == L"Missed call") ++missed;
            else if (title == L"Incoming call") ++incoming;
            else ADD_FAILURE() << "balloon " << testing::PrintToString(title);
        }
        EXPECT_EQ(missed, c.missedBalloons);
        EXPECT_EQ(incoming, int(std::count(c.steps.begin(), c.steps.end(), Step::Ring)));
    }
}

TEST(CallNotices, CallerIsCutForTheBalloonOnAWholeCharacter)
{
    Balloons balloons;
    CallNotices notices([] { return false; },
                        [&](const std::wstring& title, const std::wstring& text) { balloons.emplace_back(title, text); });
    std::string caller;
    for (int i = 0; i < 2000; ++i) caller += "\xD0\x96"; // Cyrillic Zhe, two bytes each
    notices.missed(caller);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].second, std::wstring(1020 / 2, L'\x0416'));
}

// The same with a real window, the real foreground and the program's raise,
// and input handed on as the program's message loop does.
class CallNoticesWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        window = test::makeFormPageHost(L"CallNoticesTestHost");
        if (!window) GTEST_SKIP() << "no display to create windows on";
        button = CreateWindowW(L"BUTTON", L"1", WS_CHILD | WS_VISIBLE, 10, 10, 40, 20, window, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
        other = test::makeFormPageHost(L"CallNoticesTestOther");
    }
    void TearDown() override
    {
        if (window) DestroyWindow(window);
        if (other) DestroyWindow(other);
    }
    // Runs what the queue holds, telling the notices of the person's input.
    void pump()
    {
        MSG msg;
        for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
            if (personInput(msg, window)) notices.touched();
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The program's incoming call: where the window was, then the raise.
    void ring()
    {
        notices.beforeRaise();
        raiseWindow(window);
        pump();
        ASSERT_TRUE(windowInFront(window)) << "the raise did not bring the window to the front";
        notices.incoming("Anna Alpha");
    }
    int missedBalloons() const
    {
        int n = 0;
        for (const auto& balloon : balloons) n += balloon.first == L"Missed call";
        return n;
    }

    HWND window = nullptr, button = nullptr, other = nullptr;
    Balloons balloons;
    CallNotices notices{[this] { return windowInFront(window); },
                        [this](const std::wstring& title, const std::wstring& text) {
                            balloons.emplace_back(title, text);
                        }};
};

TEST_F(CallNoticesWindowTest, CallRaisingTheWindowFromTheTrayIsToldWhenMissed)
{
    ShowWindow(window, SW_HIDE);
    pump();
    ASSERT_FALSE(windowInFront(window));
    ring();
    notices.missed("Anna Alpha");
    EXPECT_EQ(missedBalloons(), 1);
}

TEST_F(CallNoticesWindowTest, CallRaisingTheWindowFromBehindAnotherIsToldWhenMissed)
{
    ShowWindow(window, SW_SHOW);
    ShowWindow(other, SW_SHOW);
    SetForegroundWindow(other);
    pump();
    if (GetForegroundWindow() != other) GTEST_SKIP() << "the other window did not come to the front";
    ring();
    notices.missed("Anna Alpha");
    EXPECT_EQ(missedBalloons(), 1);
}

TEST_F(CallNoticesWindowTest, NoMissedCallBalloonWhenThePhoneWasInFrontAllAlong)
{
    raiseWindow(window);
    pump();
    ASSERT_TRUE(windowInFront(window));
    ring();
    notices.missed("Anna Alpha");
    EXPECT_EQ(missedBalloons(), 0);
}

TEST_F(CallNoticesWindowTest, ADialogOfThePhoneInFrontIsThePhoneInFront)
{
    raiseWindow(window);
    HWND dialog = CreateWindowExW(0, L"CallNoticesTestOther", L"dialog", WS_POPUP | WS_CAPTION, 40, 40, 200, 100,
                                  window, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    SetForegroundWindow(dialog);
    pump();
    if (GetForegroundWindow() != dialog) {
        DestroyWindow(dialog);
        GTEST_SKIP() << "the dialog did not come to the front";
    }
    EXPECT_TRUE(windowInFront(window));
    EXPECT_FALSE(windowInFront(other));
    notices.beforeRaise();
    notices.missed("Anna Alpha");
    EXPECT_EQ(missedBalloons(), 0);
    DestroyWindow(dialog);
}

TEST_F(CallNoticesWindowTest, NoMissedCallBalloonAfterThePersonTouchedTheRaisedWindow)
{
    struct Case {
        const char* name;
        UINT message;
        bool onButton;
    } cases[] = {
        {"click on the window", WM_LBUTTONDOWN, false},
        {"key on the window", WM_KEYDOWN, false},
        {"click on a control of the window", WM_LBUTTONDOWN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        balloons.clear();
        ShowWindow(window, SW_HIDE);
        pump();
        ring();
        PostMessageW(c.onButton ? button : window, c.message, 0, 0);
        pump();
        notices.missed("Anna Alpha");
        EXPECT_EQ(missedBalloons(), 0);
    }
}

TEST_F(CallNoticesWindowTest, OnlyThePersonsInputOnThePhoneCounts)
{
    struct Case {
        const char* name;
        UINT message;
        HWND to;
        bool counts;
    } cases[] = {
        {"click", WM_LBUTTONDOWN, window, true},
        {"right click", WM_RBUTTONDOWN, window, true},
        {"key", WM_KEYDOWN, window, true},
        {"Alt key", WM_SYSKEYDOWN, window, true},
        {"key on a control", WM_KEYDOWN, button, true},
        {"the pointer passing", WM_MOUSEMOVE, window, false},
        {"a timer", WM_TIMER, window, false},
        {"click on another program's window", WM_LBUTTONDOWN, other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSG msg{};
        msg.hwnd = c.to;
        msg.message = c.message;
        EXPECT_EQ(personInput(msg, window), c.counts);
    }
    MSG nowhere{};
    nowhere.message = WM_KEYDOWN;
    EXPECT_FALSE(personInput(nowhere, window));
}

} // namespace call_notices_test
} // namespace
} // namespace velphone
