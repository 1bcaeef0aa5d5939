#pragma once
#include "app/store/PhoneStore.h"
#include "desktop/pages/FormPage.h"
#include "desktop/pages/FormTheme.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace velphone {

// Page 1: the form in which the user enters the SIP account and starts the
// phone.
// Thread: UI only. Owner: App; its controls are children of the main window,
// created hidden, and are destroyed with it.
class AccountPage : public FormPage {
public:
    AccountPage(HWND parent, FormTheme* theme, std::function<void(const Account&)> onStart,
                std::function<void()> onBack);

    void fill(const Account& account, bool canGoBack);
    Account read() const;
    void submit();
    void focusFirst();
    bool canGoBack() const { return canGoBack_; }
    bool isVisible() const { return visible_; }

    // True when the control is one of this page's.
    bool owns(HWND control) const;

    void show(bool visible) override;
    void layout(const RECT& client) override;
    void onDpiChanged() override;
    bool onCommand(int id) override;
    bool onDrawItem(DRAWITEMSTRUCT* dis) override;
    HBRUSH onCtlColor(HDC dc, HWND control) override;

    static constexpr int kBackId = 2001;
    static constexpr int kStartId = 2002;
    static constexpr int kTransportId = 2003;
    static constexpr int kFirstFieldId = 2004;

private:
    void setFonts();

    HWND parent_;
    FormTheme* theme_;
    std::function<void(const Account&)> onStart_;
    std::function<void()> onBack_;
    bool canGoBack_ = false;
    bool visible_ = false;
    HWND back_ = nullptr, title_ = nullptr, intro_ = nullptr, status_ = nullptr, start_ = nullptr,
         transport_ = nullptr;
    std::array<HWND, 8> labels_{};
    std::array<HWND, 8> fields_{};
    std::vector<HWND> controls_;
    // The transport text the form was filled with, so that a save keeps its
    // spelling when the user left the choice alone.
    std::string filledTransport_;
};

} // namespace velphone
