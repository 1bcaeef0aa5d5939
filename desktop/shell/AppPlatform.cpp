// App as the host of the phone core: the UI task queue, repaints and the tray
// tip, alerts and notifications, and the speaker volume for the view's slider.
#include "desktop/shell/App.h"

#include "app/core/PhoneCore.h"
#include "app/platform/DataFolders.h"
#include "app/platform/TextConversion.h"
#include "desktop/pages/AccountPage.h"
#include "desktop/pages/BookPage.h"
#include "desktop/shell/ShellRules.h"
#include "desktop/view/PhoneView.h"

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <shellapi.h>

#include <cmath>

namespace velphone {

namespace {

// The default communications render endpoint's volume control, looked up anew
// each time so a change of default device is followed; empty on failure.
IAudioEndpointVolume* speakerEndpointVolume()
{
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))))
        return nullptr;
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eCommunications, &device))) {
        if (FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(&volume))))
            volume = nullptr;
        device->Release();
    }
    enumerator->Release();
    return volume;
}

} // namespace

void App::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        tasks.push_back(std::move(task));
    }
    if (HWND target = postTarget.load()) PostMessageW(target, kRunTasks, 0, 0);
}

void App::runTasks()
{
    std::deque<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        taken.swap(tasks);
    }
    for (auto& task : taken)
        if (task) task();
}

void App::stateChanged()
{
    if (page == kPhonePage && IsWindowVisible(hwnd) && !IsIconic(hwnd) && view->looksStale()) repaintView();
    // A call that ended or a contact saved elsewhere must not leave stale rows.
    if (page == kBookPage && bookPage) bookPage->refreshIfChanged();
    std::wstring tip = std::wstring(L"Velmora Phone\n") + utf8ToWide(core->statusLine());
    if (!trayAdded || tip == lastTip) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd;
    data.uID = 1;
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    std::wstring cut = cutText(tip, kTrayTipMax);
    copyText(data.szTip, cut);
    if (Shell_NotifyIconW(NIM_MODIFY, &data)) lastTip = tip;
    else trayLost();
}

void App::incomingCall(int, const std::string& caller)
{
    // Edits on the account page survive in its controls while the phone page
    // takes the call; the Options key brings them back.
    if (page == kAccountPage && accountPage->canGoBack()) accountEditsKept = true;
    bool showPhone = page != kAccountPage || accountPage->canGoBack();
    notices.beforeRaise();
    restoreWindow();
    if (showPhone) showPage(kPhonePage);
    raisedAt = GetTickCount64();
    FLASHWINFO flash{};
    flash.cbSize = sizeof(flash);
    flash.hwnd = hwnd;
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
    notices.incoming(caller);
}

void App::stopAlerting()
{
    FLASHWINFO flash{};
    flash.cbSize = sizeof(flash);
    flash.hwnd = hwnd;
    flash.dwFlags = FLASHW_STOP;
    FlashWindowEx(&flash);
}

void App::missedCall(const std::string& caller) { notices.missed(caller); }

void App::messageReceived(const std::string& from, const std::string& text)
{
    showBalloon(L"Message from " + utf8ToWide(utf8Prefix(from, kBalloonBytesConverted)),
                utf8ToWide(utf8Prefix(text, kBalloonBytesConverted)));
}

std::string App::recordingsFolder() { return recordingsFolderPath(); }

void App::showBalloon(const std::wstring& title, const std::wstring& text)
{
    if (!trayAdded) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd;
    data.uID = 1;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    std::wstring shownTitle = notificationText(title, kBalloonTitleMax);
    std::wstring shownText = notificationText(text, kBalloonTextMax);
    // The shell shows no balloon without text.
    if (shownText.empty()) shownText = L" ";
    copyText(data.szInfoTitle, shownTitle);
    copyText(data.szInfo, shownText);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) trayLost();
}

int App::speakerVolume()
{
    IAudioEndpointVolume* volume = speakerEndpointVolume();
    if (!volume) return 0;
    float level = 0;
    if (FAILED(volume->GetMasterVolumeLevelScalar(&level))) level = 0;
    volume->Release();
    return int(std::floor(double(level) * 100.0 + 0.5));
}

void App::setSpeakerVolume(int percent)
{
    IAudioEndpointVolume* volume = speakerEndpointVolume();
    if (!volume) return;
    volume->SetMasterVolumeLevelScalar(float(percent) / 100.0f, nullptr);
    volume->Release();
}

} // namespace velphone
