#pragma once
#include <windows.h>
#include <commctrl.h>

#include <vector>

namespace velphone {

// Base of the pages made of Win32 child controls (account and book pages).
// The main window shows, lays out and feeds them its WM_COMMAND, WM_NOTIFY,
// WM_DRAWITEM and WM_CTLCOLOR* messages.
// Thread: UI only. Owner: App; the controls are children of the main window
// and go with it.
class FormPage {
public:
    virtual ~FormPage() = default;
    virtual void show(bool visible) = 0;
    virtual void layout(const RECT& client) = 0;
    virtual void onDpiChanged() = 0;
    virtual bool onCommand(int id) = 0;
    virtual bool onNotify(NMHDR*, LRESULT*) { return false; }
    virtual bool onDrawItem(DRAWITEMSTRUCT*) { return false; }
    virtual HBRUSH onCtlColor(HDC, HWND) { return nullptr; }

protected:
    // A hidden child control of the main window, kept in controls for show and
    // the font.
    static HWND makeControl(HWND parent, std::vector<HWND>& controls, DWORD exStyle, const wchar_t* cls,
                            const wchar_t* text, DWORD style, int id)
    {
        HWND h = CreateWindowExW(exStyle, cls, text, WS_CHILD | style, 0, 0, 10, 10, parent, HMENU(INT_PTR(id)),
                                 HINSTANCE(GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
        controls.push_back(h);
        return h;
    }
};

} // namespace velphone
