#pragma once
#include <windows.h>
#include <commctrl.h>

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
};

} // namespace velphone
