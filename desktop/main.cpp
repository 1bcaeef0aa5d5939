// Entry point of the Windows program: one copy per logon, then the
// application object takes over.
#include "desktop/shell/App.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\VelmoraPhone.SingleInstance");
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (HWND first = FindWindowW(L"VelmoraPhoneWindow", nullptr)) {
            DWORD process = 0;
            GetWindowThreadProcessId(first, &process);
            AllowSetForegroundWindow(process);
            PostMessageW(first, WM_APP + 3, 0, 0);
        }
        if (mutex) CloseHandle(mutex);
        return 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    int code = 0;
    {
        velphone::App app;
        code = app.run(instance, showCommand);
    }
    CoUninitialize();
    if (mutex) CloseHandle(mutex);
    return code;
}
