#pragma once
// The main window a form-page test puts its page on.
#include <windows.h>

namespace velphone::test {

// A 420 x 780 window of its own class, by default a plain one; null where
// there is no display.
inline HWND makeFormPageHost(const wchar_t* className, WNDPROC proc = DefWindowProcW)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowW(className, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 420, 780, nullptr, nullptr, wc.hInstance,
                         nullptr);
}

} // namespace velphone::test
