// Entry point of the Windows program: one copy per logon, then the
// application object takes over.
#include "desktop/shell/App.h"
#include "desktop/shell/SingleInstance.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

namespace {

constexpr DWORD kExitingCopyWaitMs = 10000;

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    // A copy still exiting (saving, signing off) has no window but holds the
    // mutex for a few seconds more.
    const velphone::InstanceClaim claim = velphone::claimSingleInstance(
        L"Local\\VelmoraPhone.SingleInstance", L"VelmoraPhoneWindow", WM_APP + 3, kExitingCopyWaitMs);
    if (!claim.run) return 0;
    HANDLE mutex = claim.mutex;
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
