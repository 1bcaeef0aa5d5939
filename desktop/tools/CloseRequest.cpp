// Asks the running phone to quit as Exit in its tray menu does: hang up,
// un-register, save, then end. Scripts that started the phone run this
// instead of ending its process, which would lose all of that. The window
// closes only into the tray, so the request is the end of the session.
// Exit code 0 when the phone was asked, 1 when no phone runs.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    HWND phone = FindWindowW(L"VelmoraPhoneWindow", nullptr);
    if (!phone) return 1;
    return PostMessageW(phone, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP) ? 0 : 1;
}
