#include "desktop/shell/SingleInstance.h"

namespace velphone {

namespace {

// How often a waiting copy looks for the other copy's window.
constexpr DWORD kLookMs = 100;

} // namespace

InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, UINT showMessage,
                                  DWORD waitMs)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {true, mutex};
    if (!mutex) return {};
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        if (HWND first = FindWindowW(windowClass, nullptr)) {
            DWORD process = 0;
            GetWindowThreadProcessId(first, &process);
            AllowSetForegroundWindow(process);
            PostMessageW(first, showMessage, 0, 0);
            break;
        }
        // An abandoned mutex was left by a copy that ended without letting go.
        const DWORD waited = WaitForSingleObject(mutex, kLookMs);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return {true, mutex};
        if (waited != WAIT_TIMEOUT || GetTickCount64() >= deadline) break;
    }
    CloseHandle(mutex);
    return {};
}

} // namespace velphone
