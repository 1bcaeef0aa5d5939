#pragma once
#include "app/store/PhoneStore.h"
#include "desktop/pages/FormPage.h"
#include "desktop/pages/FormTheme.h"

#include <functional>
#include <string>
#include <vector>

namespace velphone {

class PhoneCore;

// Page 3: the recent calls or the phone book in one list view, with two tabs.
// Rows are read from and changes written to the core's lists directly; each
// list saves itself on every change.
// Thread: UI only. Owner: App; its controls are children of the main window,
// created hidden, and are destroyed with it.
class BookPage : public FormPage {
public:
    BookPage(HWND parent, FormTheme* theme, PhoneCore* core, std::function<void(const std::string&)> onDial,
             std::function<void()> onBack);

    void setTab(bool contacts);
    void refill();
    // Refills when the core's list of the current tab no longer matches the
    // rows (a call ended, a contact was saved elsewhere).
    void refreshIfChanged();
    void activate(int row);
    void showContextMenu(int row, POINT screen);
    void editContact(int index, const std::string& number, const std::string& name);
    void togglePlayback(const std::string& path);
    void onPlaybackTimer();
    void stopPlayback();
    // WM_CONTEXTMENU reaching the main window: the keyboard's request (Shift+F10)
    // from the list opens the selected row's menu; true when it was handled.
    bool onContextMenu(HWND from, LPARAM at);

    bool isContactsTab() const { return contactsTab; }
    const std::string& playingPath() const { return playing; }
    HWND listView() const { return list; }

    void show(bool visible) override;
    void layout(const RECT& client) override;
    void onDpiChanged() override;
    bool onCommand(int id) override;
    bool onNotify(NMHDR* header, LRESULT* result) override;
    bool onDrawItem(DRAWITEMSTRUCT* dis) override;
    HBRUSH onCtlColor(HDC dc, HWND control) override;

    static constexpr int kBackId = 2101, kActionId = 2102, kRecentTabId = 2103, kContactsTabId = 2104,
                         kListId = 2105;
    static constexpr UINT_PTR kPlaybackTimer = 3;

private:
    bool listChanged() const;
    int selectedRow() const;
    // The selected row's menu, placed under the row.
    bool showSelectedRowMenu();
    // Columns across the list's client area as it now is (with or without
    // the vertical scroll bar).
    void fitColumns();
    void selectRow(int row);
    // Stops the sound and the timer; true when something was playing.
    bool stopSound();

    HWND parent;
    FormTheme* theme;
    PhoneCore* core;
    std::function<void(const std::string&)> onDial;
    std::function<void()> onBack;
    bool contactsTab = false;
    bool visible = false;
    std::string playing;
    HWND back = nullptr, action = nullptr, recentTab = nullptr, contactsTabButton = nullptr, list = nullptr,
         emptyLabel = nullptr;
    std::vector<HWND> controls;
    // Enter on the list activated its row already (NM_RETURN, or IDOK from
    // the dialog manager): the list's activation for that Enter is skipped.
    bool enterActivated = false;
    // What the rows show, so that an action on a row reaches the entry the
    // user saw even after the core's list changed under the page.
    std::vector<CallLogEntry> shownEntries;
    std::vector<Contact> shownContacts;
};

} // namespace velphone
