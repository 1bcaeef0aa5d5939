// The account page with its real controls in a hidden top-level window (needs
// a display; skipped without one).
#include "desktop/pages/AccountPage.h"

#include <gtest/gtest.h>

#include "FormPageHost.h"

#include <optional>
#include <string>

namespace velphone {
namespace {
namespace account_page_test {
namespace account_page_test {

class AccountPageTest : public testing::Test {
protected:
    void SetUp() override
    {
        host_ = test::makeFormPageHost(L"AccountPageTestHost");
        if (!host_) GTEST_SKIP() << "no display to create windows on";
        theme_.create(96);
        page_ = std::make_unique<AccountPage>(
            host_, &theme_, [this](const Account& a) { started_ = a; }, [this] { ++backs_; });
    }
    void TearDown() override
    {
        page_.reset();
        if (host_) DestroyWindow(host_);
        theme_.destroy();
    }

    HWND edit(int field) const { return GetDlgItem(host_, AccountPage::kFirstFieldId + field); }
    HWND combo() const { return GetDlgItem(host_, AccountPage::kTransportId); }
    bool statusShows(const wchar_t* text) const { return FindWindowExW(host_, nullptr, L"Static", text) != nullptr; }

    HWND host_ = nullptr;
    FormTheme theme_;
    std::unique_ptr<AccountPage> page_;
    std::optional<Account> started_;
    int backs_ = 0;
};

TEST_F(AccountPageTest, FillThenReadGivesTheAccountBack)
{
    Account a{"1001", " pass word ", "sip.example.net:5070", "auth", "proxy:5060", "stun:3478", "tcp", "*97"};
    page_->fill(a, true);
    Account back = page_->read();
    EXPECT_TRUE(accountsEqual(back, a)) << back.user << "|" << back.password << "|" << back.transport;
}

TEST_F(AccountPageTest, UpperCaseTransportShowsAndStays)
{
    Account a;
    a.user = "1001";
    a.transport = "UDP";
    page_->fill(a, false);
    EXPECT_EQ(SendMessageW(combo(), CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(page_->read().transport, "UDP");
    SendMessageW(combo(), CB_SETCURSEL, 2, 0);
    EXPECT_EQ(page_->read().transport, "tcp");
}

TEST_F(AccountPageTest, TrimsAllButThePassword)
{
    page_->fill(Account{}, false);
    SetWindowTextW(edit(0), L" \t1001  ");
    SetWindowTextW(edit(1), L"  secret ");
    SetWindowTextW(edit(2), L"  example.net\t");
    Account a = page_->read();
    EXPECT_EQ(a.user, "1001");
    EXPECT_EQ(a.password, "  secret ");
    EXPECT_EQ(a.domain, "example.net");
    EXPECT_EQ(a.transport, "auto");
}

TEST_F(AccountPageTest, BlankUserNameIsRefusedWithItsMessage)
{
    page_->fill(Account{}, false);
    SetWindowTextW(edit(0), L"   ");
    page_->submit();
    EXPECT_FALSE(started_.has_value());
    EXPECT_TRUE(statusShows(L"Please enter the user name."));

    SetWindowTextW(edit(0), L"1001");
    page_->submit();
    ASSERT_TRUE(started_.has_value());
    EXPECT_EQ(started_->user, "1001");
    EXPECT_FALSE(statusShows(L"Please enter the user name."));
}

TEST_F(AccountPageTest, ButtonsStartAndGoBack)
{
    page_->fill(Account{}, true);
    SetWindowTextW(edit(0), L"1001");
    EXPECT_TRUE(page_->onCommand(AccountPage::kStartId));
    EXPECT_TRUE(started_.has_value());
    EXPECT_TRUE(page_->onCommand(AccountPage::kBackId));
    EXPECT_EQ(backs_, 1);
    EXPECT_FALSE(page_->onCommand(1234));
}

TEST_F(AccountPageTest, BackButtonOnlyWithAWayBack)
{
    HWND back = GetDlgItem(host_, AccountPage::kBackId);
    page_->fill(Account{}, false);
    page_->show(true);
    EXPECT_FALSE(GetWindowLongW(back, GWL_STYLE) & WS_VISIBLE);
    page_->fill(Account{}, true);
    EXPECT_TRUE(GetWindowLongW(back, GWL_STYLE) & WS_VISIBLE);
    page_->show(false);
    EXPECT_FALSE(GetWindowLongW(edit(0), GWL_STYLE) & WS_VISIBLE);
}

// Whether a field's cue banner fits its text area, measured in the field's font.
bool cueFits(HWND field, std::wstring& cue, int& textWidth, int& room)
{
    wchar_t text[256] = {};
    SendMessageW(field, EM_GETCUEBANNER, WPARAM(text), 256);
    cue = text;
    HDC dc = GetDC(field);
    HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageW(field, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, cue.c_str(), int(cue.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(field, dc);
    RECT client{};
    GetClientRect(field, &client);
    DWORD margins = DWORD(SendMessageW(field, EM_GETMARGINS, 0, 0));
    textWidth = size.cx;
    room = client.right - client.left - LOWORD(margins) - HIWORD(margins);
    return textWidth <= room;
}

TEST_F(AccountPageTest, EveryCueShowsWholeInItsField)
{
    for (int dpi : {96, 144}) {
        HWND host = test::makeFormPageHost(L"AccountPageCueHost");
        if (!host) GTEST_SKIP() << "no display to create windows on";
        FormTheme theme;
        theme.create(dpi);
        {
            AccountPage page(host, &theme, [](const Account&) {}, [] {});
            page.fill(Account{}, false);
            page.layout(RECT{0, 0, MulDiv(404, dpi, 96), MulDiv(741, dpi, 96)});
            page.show(true);
            int cues = 0;
            for (int field = 0; field < 8; ++field) {
                HWND edit = GetDlgItem(host, AccountPage::kFirstFieldId + field);
                if (!edit || field == 6) continue;
                std::wstring cue;
                int width = 0, room = 0;
                bool fits = cueFits(edit, cue, width, room);
                if (cue.empty()) continue;
                ++cues;
                EXPECT_TRUE(fits) << dpi << " dpi, field " << field << ": " << width << " > " << room;
            }
            EXPECT_EQ(cues, 6) << dpi << " dpi";
        }
        DestroyWindow(host);
        theme.destroy();
    }
}

}  // namespace account_page_test
}  // namespace account_page_test
} // namespace
} // namespace velphone
