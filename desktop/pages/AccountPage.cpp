/*
 * Builds the account form from Win32 child controls and moves an Account into and out of them. The
 * constructor creates the controls once; fill() loads an account, read() collects it again, and
 * submit() passes it to the start callback only when a user name is present. One index from 0 to 7
 * ties together label, cue, control and account field, and index 6 is the transport combo, handled
 * apart from the edits. Fonts, background brush and dpi are read through the theme pointer at each
 * use, so the theme must outlive the page.
 */
#include "desktop/pages/AccountPage.h"

#include "app/platform/TextConversion.h"
#include "app/platform/WindowsHelpers.h"
#include "desktop/pages/AccountForm.h"
#include "desktop/pages/FormButtons.h"

namespace velphone {

namespace {

constexpr const wchar_t* kLabels[8] = {L"User name",    L"Password",    L"Domain",    L"Auth user",
                                       L"Outbound proxy", L"STUN server", L"Transport", L"Voicemail number"};
// Same order as kLabels; nullptr means the field gets no cue text.
constexpr const wchar_t* kCues[8] = {L"e.g. 1001",
                                     nullptr,
                                     L"SIP server, e.g. pbx.lan (empty = peer to peer)",
                                     L"optional, if different from the user name",
                                     L"optional, host[:port]",
                                     L"optional, host[:port] (enables ICE)",
                                     nullptr,
                                     L"optional, e.g. *97"};

// Maps a field index to the member of the given account. The pointer is valid only as long as that
// account, and i must be below 8 because nothing checks it.
std::string* accountField(Account& a, size_t i)
{
    std::string* fields[8] = {&a.user, &a.password, &a.domain, &a.authUser,
                              &a.proxy, &a.stun,    &a.transport, &a.voicemail};
    return fields[i];
}

std::string trimmedUtf8(const std::wstring& text) { return trimBlanks(wideToUtf8(text)); }

// SWP_NOREDRAW leaves the old pixels on screen, so the caller has to repaint afterwards, as
// layout() does.
void move(HWND control, const RECT& r)
{
    SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
}

} // namespace

AccountPage::AccountPage(HWND parent, FormTheme* theme, std::function<void(const Account&)> onStart,
                         std::function<void()> onBack)
    : parent_(parent), theme_(theme), onStart_(std::move(onStart)), onBack_(std::move(onBack))
{
    // Passes controls_ to every creation, because show() and owns() work from that list alone.
    auto make = [&](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        return makeControl(parent, controls_, exStyle, cls, text, style, id);
    };
    back_ = make(0, L"BUTTON", L"Phone", WS_TABSTOP | BS_OWNERDRAW, kBackId);
    title_ = make(0, L"STATIC", L"SIP Account", SS_NOPREFIX, -1);
    intro_ = make(0, L"STATIC", L"Enter the account from your SIP provider or PBX.", SS_NOPREFIX, -1);
    for (size_t i = 0; i < 8; ++i) {
        labels_[i] = make(0, L"STATIC", kLabels[i], SS_NOPREFIX, -1);
        if (i == 6) {
            fields_[i] = make(0, L"ComboBox", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, kTransportId);
            transport_ = fields_[i];
            // The combo has no sorting style, so item numbers stay equal to the indexes in
            // kTransportItems that fill() and read() rely on.
            for (auto item : kTransportItems)
                SendMessageW(transport_, CB_ADDSTRING, 0, LPARAM(utf8ToWide(std::string(item)).c_str()));
        } else {
            DWORD style = WS_TABSTOP | ES_AUTOHSCROLL | (i == 1 ? ES_PASSWORD : 0);
            // Ids follow the field index: user name 2004, password 2005, up to voicemail 2011;
            // 2010 stays unused because the combo has its own id.
            fields_[i] = make(WS_EX_CLIENTEDGE, L"Edit", L"", style, kFirstFieldId + int(i));
            if (kCues[i]) SendMessageW(fields_[i], EM_SETCUEBANNER, FALSE, LPARAM(kCues[i]));
        }
    }
    status_ = make(0, L"STATIC", L"", SS_NOPREFIX, -1);
    start_ = make(0, L"BUTTON", L"Start", WS_TABSTOP | BS_OWNERDRAW, kStartId);
    setFonts();
}

// Hands the theme's current fonts to the controls without redrawing; the theme still owns them.
void AccountPage::setFonts()
{
    auto set = [](HWND h, HFONT f) { SendMessageW(h, WM_SETFONT, WPARAM(f), FALSE); };
    set(back_, theme_->normal);
    set(title_, theme_->title);
    set(intro_, theme_->normal);
    for (size_t i = 0; i < 8; ++i) {
        set(labels_[i], theme_->bold);
        set(fields_[i], theme_->normal);
    }
    set(status_, theme_->normal);
    set(start_, theme_->button);
}

void AccountPage::fill(const Account& account, bool canGoBack)
{
    canGoBack_ = canGoBack;
    // accountField() needs a modifiable account, hence the copy.
    Account copy = account;
    for (size_t i = 0; i < 8; ++i)
        if (i != 6) SetWindowTextW(fields_[i], utf8ToWide(*accountField(copy, i)).c_str());
    // Kept for read(): a stored "UDP" selects item 1 and is saved as "UDP" again while item 1
    // stays selected.
    filledTransport_ = account.transport;
    SendMessageW(transport_, CB_SETCURSEL, WPARAM(transportItemFor(account.transport)), 0);
    SetWindowTextW(status_, L"");
    // On a hidden page the button must stay hidden; show() applies canGoBack_ later.
    if (visible_) ShowWindow(back_, canGoBack_ ? SW_SHOW : SW_HIDE);
}

Account AccountPage::read() const
{
    Account a;
    for (size_t i = 0; i < 8; ++i) {
        if (i == 6) continue;
        // The password is taken exactly as typed, since blanks can belong to it; the other edits
        // are trimmed.
        std::wstring text = windowText(fields_[i]);
        *accountField(a, i) = i == 1 ? wideToUtf8(text) : trimmedUtf8(text);
    }
    int selected = int(SendMessageW(transport_, CB_GETCURSEL, 0, 0));
    a.transport = transportToSave(selected, filledTransport_);
    return a;
}

void AccountPage::submit()
{
    Account account = read();
    // read() has trimmed the name, so one made of blanks alone counts as empty too.
    if (!account.user.empty()) {
        SetWindowTextW(status_, L"");
        if (onStart_) onStart_(account);
    } else {
        SetWindowTextW(status_, L"Please enter the user name.");
        focusFirst();
    }
}

void AccountPage::focusFirst() { SetFocus(fields_[0]); }

bool AccountPage::owns(HWND control) const
{
    for (HWND h : controls_)
        if (h == control) return true;
    return false;
}

void AccountPage::show(bool visible)
{
    visible_ = visible;
    for (HWND h : controls_) ShowWindow(h, visible ? SW_SHOW : SW_HIDE);
    // The loop above has shown the back button with the rest, so it is hidden again here.
    if (visible && !canGoBack_) ShowWindow(back_, SW_HIDE);
}

void AccountPage::layout(const RECT& client)
{
    AccountLayout l = layoutAccountPage(client, theme_->dpi, canGoBack_);
    move(back_, l.back);
    move(title_, l.title);
    move(intro_, l.intro);
    for (size_t i = 0; i < 8; ++i) {
        move(labels_[i], l.labels[i]);
        move(fields_[i], l.fields[i]);
    }
    move(status_, l.status);
    move(start_, l.start);
    // The controls were moved without redrawing: repaint them with the window.
    RedrawWindow(parent_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The theme must already hold the new fonts; positions change only with the next layout().
void AccountPage::onDpiChanged() { setFonts(); }

bool AccountPage::onCommand(int id)
{
    if (id == kStartId) {
        submit();
        return true;
    }
    if (id == kBackId) {
        if (onBack_) onBack_();
        return true;
    }
    return false;
}

bool AccountPage::onDrawItem(DRAWITEMSTRUCT* dis)
{
    // 18 units at 96 dpi, which makes 27 pixels at 144 dpi.
    int m18 = MulDiv(18, theme_->dpi, 96);
    if (dis->CtlID == UINT(kBackId)) {
        drawBackButton(dis, theme_->normal, m18);
        return true;
    }
    if (dis->CtlID == UINT(kStartId)) {
        bool pressed = dis->itemState & ODS_SELECTED;
        drawGradientButton(dis, pressed ? RGB(46, 125, 50) : RGB(102, 187, 106),
                           pressed ? RGB(27, 94, 32) : RGB(46, 125, 50), RGB(255, 255, 255), theme_->button,
                           MulDiv(16, theme_->dpi, 96));
        return true;
    }
    return false;
}

HBRUSH AccountPage::onCtlColor(HDC dc, HWND control)
{
    if (!owns(control)) return nullptr;
    // Matches the brush returned below, so the text has no differently coloured box behind it.
    SetBkColor(dc, kFormBackground);
    COLORREF text = RGB(33, 33, 33);
    if (control == title_) text = RGB(13, 71, 161);
    else if (control == status_) text = RGB(198, 40, 40);
    else if (control == intro_) text = RGB(97, 97, 97);
    SetTextColor(dc, text);
    return theme_->background;
}

} // namespace velphone
