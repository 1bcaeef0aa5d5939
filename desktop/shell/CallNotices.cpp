/*
 * Turns call events into balloons and keeps one flag that decides whether a missed call is told.
 * beforeRaise has to run before the window is raised, because afterwards phoneInFront would answer
 * for the raised window. The flag then holds until touched clears it.
 */
#include "desktop/shell/CallNotices.h"

#include "app/platform/TextConversion.h"
#include "desktop/shell/ShellRules.h"

#include <utility>

namespace velphone {

CallNotices::CallNotices(std::function<bool()> phoneInFront, Balloon balloon)
    : phoneInFront(std::move(phoneInFront)), balloon(std::move(balloon))
{
}

void CallNotices::beforeRaise()
{
    // In front already: unseen still when an earlier call put it there.
    if (!phoneInFront()) raisedUnseen = true;
}

void CallNotices::incoming(const std::string& caller)
{
    balloon(L"Incoming call", utf8ToWide(utf8Prefix(caller, kBalloonBytesConverted)));
}

void CallNotices::missed(const std::string& caller)
{
    // A call that raised the phone from behind another window is still told, though the phone is
    // now in front.
    if (!raisedUnseen && phoneInFront()) return;
    balloon(L"Missed call", utf8ToWide(utf8Prefix(caller, kBalloonBytesConverted)));
}

void CallNotices::touched() { raisedUnseen = false; }

bool windowInFront(HWND window)
{
    HWND front = GetForegroundWindow();
    if (!front || !IsWindowVisible(window) || IsIconic(window)) return false;
    // A dialog owned by the window counts too: GA_ROOTOWNER climbs the parent and owner chain.
    return front == window || GetAncestor(front, GA_ROOTOWNER) == window;
}

void raiseWindow(HWND window)
{
    if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
    // A minimized window still counts as visible, so it needs its own test.
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

bool personInput(const MSG& msg, HWND window)
{
    switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
        break;
    default:
        return false;
    }
    // Messages posted to the thread carry a null hwnd.
    return msg.hwnd && (msg.hwnd == window || GetAncestor(msg.hwnd, GA_ROOTOWNER) == window);
}

} // namespace velphone
