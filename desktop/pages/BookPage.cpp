// The book page: recent calls and contacts in one list view.
#include "desktop/pages/BookPage.h"

#include "app/core/PhoneCore.h"
#include "app/platform/TextConversion.h"
#include "desktop/pages/AccountForm.h"
#include "desktop/pages/BookRows.h"
#include "desktop/pages/Dialogs.h"
#include "desktop/pages/FormButtons.h"

#include <mmsystem.h>

#include <chrono>
#include <optional>
#include <utility>

namespace velphone {

namespace {

constexpr wchar_t kCaption[] = L"Velmora Phone";
constexpr wchar_t kEmptyRecent[] = L"No calls yet.";
constexpr wchar_t kEmptyContacts[] = L"No contacts yet.\nClick \"+ Add contact\", or right-click a recent call.";
// Numbered from 1 because TrackPopupMenu returns 0 when the menu is closed without a choice.
constexpr UINT kMenuCall = 1, kMenuEdit = 2, kMenuAddContact = 3, kMenuDelete = 4;

void move(HWND control, int x, int y, int w, int h)
{
    SetWindowPos(control, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

int64_t nowMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Adds one row: the first column creates the item, and the other three are then set as its
// subitems.
void insertRow(HWND list, int index, const BookRow& row)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    // The cast only satisfies the structure's type; the list copies the text and does not write to
    // it.
    item.pszText = const_cast<wchar_t*>(row[0].c_str());
    int at = int(SendMessageW(list, LVM_INSERTITEMW, 0, LPARAM(&item)));
    for (int column = 1; column < 4; ++column) {
        LVITEMW sub{};
        sub.iSubItem = column;
        sub.pszText = const_cast<wchar_t*>(row[size_t(column)].c_str());
        SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), LPARAM(&sub));
    }
}

} // namespace

// In the body the parameters hide the members of the same name. onDial and onBack have been moved
// from by then, so the body must not use those two names.
BookPage::BookPage(HWND parent, FormTheme* theme, PhoneCore* core, std::function<void(const std::string&)> onDial,
                   std::function<void()> onBack)
    : parent(parent), theme(theme), core(core), onDial(std::move(onDial)), onBack(std::move(onBack))
{
    auto make = [&](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        return makeControl(parent, controls, exStyle, cls, text, style, id);
    };
    back = make(0, L"BUTTON", L"Phone", WS_TABSTOP | BS_OWNERDRAW, kBackId);
    action = make(0, L"BUTTON", L"Clear", WS_TABSTOP, kActionId);
    recentTab = make(0, L"BUTTON", L"Recent", WS_TABSTOP | BS_OWNERDRAW, kRecentTabId);
    contactsTabButton = make(0, L"BUTTON", L"Contacts", WS_TABSTOP | BS_OWNERDRAW, kContactsTabId);
    list = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER, kListId);
    emptyLabel = make(0, L"STATIC", kEmptyRecent, SS_CENTER | SS_NOPREFIX, -1);
    DWORD extended = LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP | LVS_EX_DOUBLEBUFFER;
    // The first value is the mask of styles to change, the second their new state.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, extended, extended);
    for (int column = 0; column < 4; ++column) {
        LVCOLUMNW c{};
        c.mask = LVCF_WIDTH | LVCF_SUBITEM;
        // Only a starting width; fitColumns() sets the real ones on layout and on every refill.
        c.cx = 50;
        c.iSubItem = column;
        SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(column), LPARAM(&c));
    }
    onDpiChanged();
}

void BookPage::show(bool shown)
{
    // Must be set before setTab(), because refill() chooses between the list and the empty label
    // only on a visible page. The loop shows both of them first, and refill() then hides one.
    visible = shown;
    for (HWND h : controls) ShowWindow(h, shown ? SW_SHOW : SW_HIDE);
    if (shown) setTab(contactsTab);
    else stopPlayback();
}

void BookPage::layout(const RECT& client)
{
    int dpi = theme->dpi;
    auto m = [dpi](int n) { return MulDiv(n, dpi, 96); };
    // Sizes are given for 96 dpi and scaled by m(). With a client 400 pixels wide at 96 dpi, x is
    // 12, right 388 and w 376; the tabs are (376 - 8) / 2 = 184 wide and start at 12 and 204.
    int x = client.left + m(12), right = client.right - m(12), w = right - x, y = client.top + m(12);
    move(back, x, y, m(96), m(34));
    move(action, right - m(130), y, m(130), m(34));
    int y2 = y + m(42), tabWidth = (w - m(8)) / 2;
    move(recentTab, x, y2, tabWidth, m(40));
    move(contactsTabButton, right - tabWidth, y2, tabWidth, m(40));
    int listTop = y2 + m(48);
    move(list, x, listTop, w, client.bottom - m(12) - listTop);
    // Lies over the list's area, since only one of the two is visible at a time.
    move(emptyLabel, x + m(8), listTop + m(32), w - m(16), m(48));
    fitColumns();
    InvalidateRect(parent, nullptr, TRUE);
}

void BookPage::fitColumns()
{
    // Narrowing the columns can take the horizontal bar away and with it the
    // need for the vertical one: fit again until the client width holds.
    for (int pass = 0; pass < 3; ++pass) {
        RECT inside{};
        GetClientRect(list, &inside);
        int width = inside.right - inside.left;
        auto widths = bookColumnWidths(width, theme->dpi);
        for (int column = 0; column < 4; ++column)
            SendMessageW(list, LVM_SETCOLUMNWIDTH, WPARAM(column), LPARAM(widths[size_t(column)]));
        GetClientRect(list, &inside);
        // An unchanged client width means that no scroll bar came or went, so the widths just set
        // still fit. Three passes at most keep a flickering scroll bar from looping forever.
        if (inside.right - inside.left == width) break;
    }
}

void BookPage::onDpiChanged()
{
    for (HWND h : controls) SendMessageW(h, WM_SETFONT, WPARAM(theme->normal), TRUE);
}

// Switches the tab and rebuilds the rows, even when the tab is already current. The flag comes
// first because refill() reads it.
void BookPage::setTab(bool contacts)
{
    contactsTab = contacts;
    SetWindowTextW(action, contacts ? L"+ Add contact" : L"Clear");
    SetWindowTextW(emptyLabel, contacts ? kEmptyContacts : kEmptyRecent);
    InvalidateRect(recentTab, nullptr, TRUE);
    InvalidateRect(contactsTabButton, nullptr, TRUE);
    refill();
}

// Rebuilds all rows from the core's list of the current tab and drops the selection. Row i always
// shows element i of shownContacts or shownEntries, which the row actions depend on.
void BookPage::refill()
{
    // Painting is held back while rows are replaced; the invalidation further down then draws the
    // result once.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    shownEntries.clear();
    shownContacts.clear();
    int count = 0;
    if (contactsTab) {
        // A copy, not a reference: the core's list may change while these rows are still on
        // screen.
        shownContacts = core->contacts.contacts;
        for (const Contact& contact : shownContacts) insertRow(list, count++, contactRow(contact));
    } else {
        shownEntries = core->callLog.entries;
        // Taken once, so that all rows are built against the same moment.
        int64_t now = nowMilliseconds();
        for (const CallLogEntry& entry : shownEntries)
            insertRow(list, count++, recentRow(entry, core->contacts, playing, now));
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    // The rows may have brought the vertical scroll bar or taken it away.
    fitColumns();
    InvalidateRect(list, nullptr, TRUE);
    if (visible) {
        ShowWindow(list, count > 0 ? SW_SHOW : SW_HIDE);
        ShowWindow(emptyLabel, count > 0 ? SW_HIDE : SW_SHOW);
    }
}

// Compares position by position, so a mere change of order counts as a change too.
bool BookPage::listChanged() const
{
    if (contactsTab) {
        const auto& now = core->contacts.contacts;
        if (now.size() != shownContacts.size()) return true;
        for (size_t i = 0; i < now.size(); ++i)
            if (!sameContact(now[i], shownContacts[i])) return true;
        return false;
    }
    const auto& now = core->callLog.entries;
    if (now.size() != shownEntries.size()) return true;
    for (size_t i = 0; i < now.size(); ++i)
        if (!sameEntry(now[i], shownEntries[i])) return true;
    return false;
}

void BookPage::refreshIfChanged()
{
    // A hidden page needs no refresh, since show() refills it anyway.
    if (!visible || !listChanged()) return;
    // Keep the selection on the entry the user picked, wherever it moved.
    int selected = selectedRow();
    std::optional<size_t> keep;
    if (selected >= 0) {
        // Has to happen before refill(), which replaces the copy that the selected row refers to.
        // The index found in the core's list is also the new row number, as refill() inserts in
        // list order.
        keep = contactsTab ? findShown(core->contacts.contacts, shownContacts[size_t(selected)], size_t(selected))
                           : findShown(core->callLog.entries, shownEntries[size_t(selected)], size_t(selected));
    }
    refill();
    // Without a match the entry is gone, and nothing is selected.
    if (keep) {
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, WPARAM(*keep), LPARAM(&state));
    }
}

int BookPage::selectedRow() const
{
    // Searching from -1 covers the list from its first row; the result is -1 when no row is
    // selected.
    return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

void BookPage::activate(int row)
{
    if (row < 0) return;
    size_t shown = contactsTab ? shownContacts.size() : shownEntries.size();
    // Guards the access below against a row number that no longer has an entry behind it.
    if (size_t(row) >= shown) return;
    // The party the row shows, even when the core's list moved meanwhile; a
    // recent call is called back at the address it came from.
    std::string number = contactsTab ? shownContacts[size_t(row)].number : callBackTarget(shownEntries[size_t(row)]);
    // The number is a local copy, so the callback may cause a refill without pulling the text
    // away.
    if (onDial) onDial(number);
}

void BookPage::showContextMenu(int row, POINT screen)
{
    if (row < 0) return;
    bool contacts = contactsTab;
    if (size_t(row) >= (contacts ? shownContacts.size() : shownEntries.size())) return;
    // The entry is taken before the menu's modal loop, in which calls may end.
    Contact contact = contacts ? shownContacts[size_t(row)] : Contact{};
    // Only the copy that belongs to the current tab is filled; the other stays empty.
    CallLogEntry entry = contacts ? CallLogEntry{} : shownEntries[size_t(row)];
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kMenuCall, L"Call");
    if (contacts) {
        AppendMenuW(menu, MF_STRING, kMenuEdit, L"Edit");
        AppendMenuW(menu, MF_STRING, kMenuDelete, L"Delete");
    } else {
        AppendMenuW(menu, MF_STRING, kMenuAddContact, L"Add to contacts");
        AppendMenuW(menu, MF_STRING, kMenuDelete, L"Delete from list");
    }
    SetMenuDefaultItem(menu, kMenuCall, FALSE);
    // TPM_RETURNCMD delivers the choice as the return value instead of a WM_COMMAND, so it is
    // handled right here with the copies taken above.
    UINT chosen = UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, parent, nullptr));
    DestroyMenu(menu);
    switch (chosen) {
    case kMenuCall:
        if (onDial) onDial(contacts ? contact.number : callBackTarget(entry));
        break;
    case kMenuEdit:
        editContact(row, contact.number, contact.name);
        break;
    case kMenuAddContact:
        editContact(-1, entry.number, entry.name);
        break;
    case kMenuDelete: {
        // The row number may be out of date after the menu's loop, so the entry is looked up by
        // content and erased at the position found. If it is gone, nothing is erased.
        std::optional<size_t> at = contacts ? findShown(core->contacts.contacts, contact, size_t(row))
                                            : findShown(core->callLog.entries, entry, size_t(row));
        if (at) {
            if (contacts) core->contacts.erase(*at);
            else core->callLog.erase(*at);
        }
        // Runs even when nothing was erased, so the rows catch up with whatever changed while the
        // menu was open.
        refill();
        break;
    }
    default:
        break;
    }
}

// Opens the contact dialog and saves its result. A negative index means a new contact; otherwise
// name and number must be those of the row being edited, because they are used to find it again
// afterwards.
void BookPage::editContact(int index, const std::string& number, const std::string& name)
{
    std::optional<Contact> edited;
    if (index >= 0) edited = Contact{name, number};
    // Works in both directions: it carries the starting texts into the dialog and is read again
    // after OK.
    ContactDialogParams params{utf8ToWide(name), utf8ToWide(number), index < 0};
    INT_PTR result = DialogBoxParamW(HINSTANCE(GetWindowLongPtrW(parent, GWLP_HINSTANCE)),
                                     MAKEINTRESOURCEW(kContactDialogId), parent, contactDialogProc, LPARAM(&params));
    if (result != IDOK) return;
    std::string n = trimBlanks(wideToUtf8(params.number));
    // A contact without a number is not saved, and the dialog closes without a message.
    if (n.empty()) return;
    std::string nm = trimBlanks(wideToUtf8(params.name));
    // A missing name is replaced by the number: number " 1001 " with an empty name is saved as
    // 1001 under the name 1001.
    if (nm.empty()) nm = n;
    // The dialog is modal but the phone runs on: find the contact again, and
    // add it anew rather than overwrite another when it went meanwhile.
    int at = -1;
    if (edited)
        if (auto found = findShown(core->contacts.contacts, *edited, size_t(index))) at = int(*found);
    Contact saved{nm, n};
    core->contacts.put(saved, at);
    // Also leaves the recent tab when the contact was added from a call, and refills, so row
    // numbers match the core's list before one is selected below.
    setTab(true);
    // The list sorts by name: show the user where the contact went.
    const auto& now = core->contacts.contacts;
    // Counts down without going below zero: three contacts give 2, 1, 0, and an empty list gives
    // no pass. Of several equal contacts the last one is selected.
    for (size_t i = now.size(); i-- > 0;) {
        if (sameContact(now[i], saved)) {
            selectRow(int(i));
            break;
        }
    }
}

void BookPage::selectRow(int row)
{
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
    // Scrolls if needed; FALSE asks for the whole row to be visible, not just a part.
    SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
}

bool BookPage::stopSound()
{
    if (playing.empty()) return false;
    PlaySoundW(nullptr, nullptr, 0);
    // A timer left running would cut off the recording started next.
    KillTimer(parent, kPlaybackTimer);
    playing.clear();
    return true;
}

// Stops the given recording if it is the one playing; otherwise stops any other and starts this
// one. The old path is copied first because stopSound() clears it.
void BookPage::togglePlayback(const std::string& path)
{
    std::string was = playing;
    if (stopSound() && was == path) {
        refill();
        return;
    }
    std::wstring file = utf8ToWide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        // The previous recording has already been stopped, so its row is updated before the
        // message box blocks.
        if (!was.empty()) refill();
        MessageBoxW(parent, L"The recording file is gone.", kCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    // SND_ASYNC returns at once and lets the page go on; SND_NODEFAULT keeps Windows from playing
    // its default sound instead.
    if (!PlaySoundW(file.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT)) {
        if (!was.empty()) refill();
        MessageBoxW(parent, L"Cannot play the recording.", kCaption, MB_OK | MB_ICONWARNING);
        return;
    }
    // Joins the two 32-bit halves: high 1 and low 0 give 4294967296 bytes.
    uint64_t size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    playing = path;
    // No callback is given, so the parent window receives WM_TIMER and has to pass it to
    // onPlaybackTimer(). The timer would repeat, but stopSound() ends it there.
    SetTimer(parent, kPlaybackTimer, playbackMilliseconds(size), nullptr);
    refill();
}

void BookPage::onPlaybackTimer()
{
    // The stop comes first in the condition so that it also happens on a hidden page; only the
    // refill depends on visibility.
    if (stopSound() && visible) refill();
}

// Leaves the rows as they are; show() calls it when the page is hidden and rebuilds them on the
// next display.
void BookPage::stopPlayback() { stopSound(); }

bool BookPage::onCommand(int id)
{
    switch (id) {
    case IDOK:
        // Enter reaches the page as IDOK from the dialog manager; on the list
        // it calls up the selected row, like a double click. A list may report
        // the same Enter as an activation as well: that one is skipped.
        if (GetFocus() != list) return false;
        enterActivated = true;
        activate(selectedRow());
        return true;
    case kBackId:
        if (onBack) onBack();
        return true;
    case kActionId:
        if (contactsTab) {
            editContact(-1, "", "");
        } else if (!core->callLog.entries.empty() &&
                   MessageBoxW(parent, L"Delete all recent calls? Recordings are kept.", kCaption,
                               MB_OKCANCEL | MB_ICONQUESTION) == IDOK) {
            core->callLog.clear();
            refill();
        }
        return true;
    case kRecentTabId:
        setTab(false);
        return true;
    case kContactsTabId:
        setTab(true);
        return true;
    default:
        return false;
    }
}

bool BookPage::onNotify(NMHDR* header, LRESULT* result)
{
    if (header->idFrom != UINT_PTR(kListId) || header->hwndFrom != list) return false;
    switch (header->code) {
    case LVN_KEYDOWN: {
        WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
        // Delete does not erase at once: like the menu key, it opens the selected row's menu.
        if (key != VK_DELETE && key != VK_APPS) return false;
        if (!showSelectedRowMenu()) return false;
        *result = 0;
        return true;
    }
    case NM_RETURN:
        // Enter on the list itself: the selected row. The activation the list
        // sends after it need not name that row, so it is skipped.
        enterActivated = true;
        activate(selectedRow());
        *result = 0;
        return true;
    case NM_DBLCLK:
        // Clears a mark left by an earlier Enter, which would otherwise swallow this double
        // click's activation. Returning false leaves the notification to default handling.
        enterActivated = false;
        return false;
    case LVN_ITEMACTIVATE:
        // Reads and resets the mark in one step, so one Enter suppresses one activation at most.
        if (!std::exchange(enterActivated, false)) activate(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
        *result = 0;
        return true;
    case NM_RCLICK: {
        auto* click = reinterpret_cast<NMITEMACTIVATE*>(header);
        POINT at = click->ptAction;
        ClientToScreen(list, &at);
        // A click beside the rows has item -1, which showContextMenu() ignores.
        showContextMenu(click->iItem, at);
        *result = 0;
        return true;
    }
    case NM_CLICK: {
        if (contactsTab) return false;
        LVHITTESTINFO hit{};
        hit.pt = reinterpret_cast<NMITEMACTIVATE*>(header)->ptAction;
        SendMessageW(list, LVM_SUBITEMHITTEST, 0, LPARAM(&hit));
        // Only column 3, the last one, reacts to a click, and only on a row that has an entry.
        if (hit.iItem < 0 || hit.iSubItem != 3 || size_t(hit.iItem) >= shownEntries.size()) return false;
        // Copied because togglePlayback() refills, which replaces the entry it came from.
        std::string path = shownEntries[size_t(hit.iItem)].recordingPath;
        if (path.empty()) return false;
        togglePlayback(path);
        *result = 0;
        return true;
    }
    case NM_CUSTOMDRAW: {
        auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
        DWORD stage = draw->nmcd.dwDrawStage;
        // Colours differ by cell, so the list is asked at both the list and the row stage to go on
        // to the single cells.
        if (stage == CDDS_PREPAINT || stage == CDDS_ITEMPREPAINT) {
            *result = CDRF_NOTIFYSUBITEMDRAW;
            return true;
        }
        if (stage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) {
            size_t row = size_t(draw->nmcd.dwItemSpec);
            // Contacts, and rows without an entry, fall back to the outgoing kind so that a valid
            // value is passed on.
            int32_t kind = !contactsTab && row < shownEntries.size() ? shownEntries[row].kind : CallLogOutgoing;
            draw->clrText = bookCellColour(contactsTab, draw->iSubItem, kind);
        }
        *result = CDRF_DODEFAULT;
        return true;
    }
    default:
        return false;
    }
}

bool BookPage::showSelectedRowMenu()
{
    int row = selectedRow();
    if (row < 0) return false;
    RECT bounds{};
    // The message reads from this member which part of the row is wanted, then overwrites the
    // whole rectangle.
    bounds.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), LPARAM(&bounds));
    POINT at{bounds.left + 40, bounds.bottom};
    ClientToScreen(list, &at);
    showContextMenu(row, at);
    return true;
}

bool BookPage::onContextMenu(HWND from, LPARAM at)
{
    // A right click already opened its menu on NM_RCLICK; only the keyboard's
    // request comes without a position.
    if (from != list || LOWORD(at) != 0xFFFF || HIWORD(at) != 0xFFFF) return false;
    showSelectedRowMenu();
    // Counts as handled even when no row is selected and no menu opened.
    return true;
}

bool BookPage::onDrawItem(DRAWITEMSTRUCT* dis)
{
    int dpi = theme->dpi;
    auto m = [dpi](int n) { return MulDiv(n, dpi, 96); };
    switch (dis->CtlID) {
    case kBackId:
        drawBackButton(dis, theme->normal, m(18));
        return true;
    case kRecentTabId:
    case kContactsTabId: {
        // True for the button of the open tab: Contacts while contactsTab is set, Recent while it
        // is not.
        bool current = (dis->CtlID == kContactsTabId) == contactsTab;
        if (current)
            drawGradientButton(dis, RGB(66, 165, 245), RGB(21, 101, 192), RGB(255, 255, 255), theme->bold, m(12));
        else
            drawGradientButton(dis, RGB(250, 252, 255), RGB(205, 222, 245), RGB(13, 71, 161), theme->normal, m(12));
        return true;
    }
    default:
        return false;
    }
}

HBRUSH BookPage::onCtlColor(HDC dc, HWND control)
{
    if (control != emptyLabel) return nullptr;
    SetBkColor(dc, kFormBackground);
    SetTextColor(dc, RGB(97, 97, 97));
    return theme->background;
}

} // namespace velphone
