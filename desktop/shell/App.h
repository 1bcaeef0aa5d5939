#pragma once
#include "app/platform/PhonePlatform.h"
#include "desktop/pages/FormTheme.h"
#include "desktop/render/Renderer.h"
#include "desktop/shell/CallNotices.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velphone {

// Posted to the window: run the tasks queued for its thread.
inline constexpr UINT kRunTasks = WM_APP + 1;

class PhoneCore;
class PhoneView;
class AccountPage;
class BookPage;
class FormPage;

// The desktop application: the main window with its pages, timers and tray
// icon, and the host (PhonePlatform) of the phone core.
// Thread: UI thread, except App::post, which any thread may call.
// Owner: wWinMain, on its stack. App::run deletes the core after the message
// loop; tasks still queued then are destroyed unrun with the App.
class App : public PhonePlatform {
public:
    static constexpr int kSplashPage = 0, kAccountPage = 1, kPhonePage = 2, kBookPage = 3;

    App();
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    int run(HINSTANCE instance, int showCommand);
    void exit();

    // PhonePlatform
    void post(std::function<void()> task) override;
    void stateChanged() override;
    void incomingCall(int callId, const std::string& caller) override;
    void stopAlerting() override;
    void missedCall(const std::string& caller) override;
    void messageReceived(const std::string& from, const std::string& text) override;
    std::string recordingsFolder() override;

    void showBalloon(const std::wstring& title, const std::wstring& text);

private:
    static LRESULT CALLBACK staticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK staticCanvasProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);

    bool create();
    void showPage(int page);
    void layout();
    void paint();
    void paintView();
    void repaintView();
    void syncCanvas();
    void activateFromCanvas();
    bool drawsWithDirect2D() const;
    void pasteDialString();
    void setTrayIcon(bool add);
    void restoreWindow();
    // The person asked for the window (tray, a second start): they see the phone.
    void bringUpForPerson();
    void onClose();
    void updateTooltips();
    void runTasks();
    void onTimer(UINT_PTR id);
    void onKeyDown(WPARAM key);
    void onChar(wchar_t c);
    bool onCommand(WPARAM wParam, LPARAM lParam);
    void onTrayEvent(UINT event);
    void showTrayMenu();
    void onTaskbarCreated();
    void onDpiChanged(UINT newDpi, const RECT* suggested);
    void showOptions();
    void showAdvanced();
    int speakerVolume();
    void setSpeakerVolume(int percent);
    // A failed NIM_MODIFY means the shell lost the icon (Explorer restarted
    // and its broadcast has not come yet, or never will): try to add it again.
    void trayLost();
    FormPage* visibleFormPage();
    bool phoneStarted() const;
    uint32_t dips(int pixels) const;

    HINSTANCE hInstance = nullptr;
    HWND hwnd = nullptr;
    HWND tooltip = nullptr;
    // The window the Direct2D pages draw into (see App::staticCanvasProc).
    HWND canvas = nullptr;
    uint32_t dpi = 96;
    Renderer renderer;
    FormTheme theme;
    std::unique_ptr<PhoneCore> core;
    std::unique_ptr<PhoneView> view;
    std::unique_ptr<AccountPage> accountPage;
    std::unique_ptr<BookPage> bookPage;
    int page = kSplashPage;
    int pageAfterSplash = kAccountPage;
    bool trayAdded = false;
    // The shell took NOTIFYICON_VERSION_4 (WM_CONTEXTMENU for a right click).
    bool trayVersion4 = false;
    bool closeHintShown = false;
    bool exiting = false;
    std::wstring lastTip;
    HWND lastFocus = nullptr;
    std::mutex queueMutex;
    std::deque<std::function<void()>> tasks;
    // The window App::post sends WM_APP+1 to; read by other threads.
    std::atomic<HWND> postTarget{nullptr};
    uint32_t taskbarCreated = 0;
    // When an incoming call last raised the window (GetTickCount64), for the
    // guard on Return and Escape.
    uint64_t raisedAt = 0;
    // The call balloons; a missed call is told unless the person had the
    // phone in front before the call raised it.
    CallNotices notices{[this] { return windowInFront(hwnd); },
                        [this](const std::wstring& title, const std::wstring& text) { showBalloon(title, text); }};
    // An incoming call took the user away from the account page while its
    // edits were not saved; the Options key shows them again instead of the
    // stored account.
    bool accountEditsKept = false;
};

} // namespace velphone
