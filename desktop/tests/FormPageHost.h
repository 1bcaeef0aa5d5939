#pragma once
// The main window a form-page test puts its page on.
#include <windows.h>

namespace velphone::test {

// A plain 420 x 780 window of its own class; null where there is no display.
inline HWND makeFormPageHost(const wchar_t* className)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowW(className, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 420, 780, nullptr, nullptr, wc.hInstance,
                         nullptr);
}

} // namespace velphone::test
