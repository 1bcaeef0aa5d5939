// The advanced call features and the contact editor.
#include "desktop/pages/Dialogs.h"

#include "app/core/PhoneCore.h"
#include "app/platform/TextConversion.h"

#include <commctrl.h>
#include <shellapi.h>

#include <system_error>
#include <filesystem>

namespace velphone {

namespace {

constexpr int kAutoAnswer = 1001, kDnd = 1002, kLogToFile = 1003, kLogText = 1004, kCloseToTray = 1005,
              kAudioTest = 1006, kOpenLogFolder = 1007, kExit = 1008;
constexpr int kNameField = 1011, kNumberField = 1012;

template <class T> T* paramsOf(HWND dialog) { return reinterpret_cast<T*>(GetWindowLongPtrW(dialog, DWLP_USER)); }

bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

void check(HWND dialog, int id, bool on) { CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED); }

void labelAudioTest(HWND dialog, const PhoneCore& core)
{
    SetDlgItemTextW(dialog, kAudioTest, core.audioTestOn() ? L"Stop audio test" : L"Audio test");
}

std::wstring itemText(HWND dialog, int id)
{
    HWND item = GetDlgItem(dialog, id);
    int length = GetWindowTextLengthW(item);
    std::wstring text(size_t(length) + 1, L'\0');
    int got = GetWindowTextW(item, text.data(), length + 1);
    text.resize(size_t(got > 0 ? got : 0));
    return text;
}

void openLogFolder(HWND dialog, const PhoneCore& core)
{
    std::wstring folder = sipLogFolder(utf8ToWide(core.sipLogPath()));
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(folder), ignored);
    ShellExecuteW(dialog, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

} // namespace

std::wstring sipLogFolder(const std::wstring& logPath)
{
    size_t slash = logPath.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    std::wstring folder = logPath.substr(0, slash);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

std::string sipLogNotice(bool was, bool now)
{
    if (was == now) return {};
    return now ? "SIP log: saving to Logs\\sip-log.txt" : "SIP log: stopped";
}

INT_PTR CALLBACK advancedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* params = reinterpret_cast<AdvancedDialogParams*>(lParam);
        PhoneCore& core = *params->core;
        check(dialog, kAutoAnswer, core.settings.autoAnswer);
        check(dialog, kDnd, core.settings.dnd);
        check(dialog, kLogToFile, core.settings.logToFile);
        check(dialog, kCloseToTray, core.settings.closeToTray);
        std::wstring logText = utf8ToWide(core.sipLogPath()) + L"\nAll SIP messages; up to 2 x 5 MB.";
        SetDlgItemTextW(dialog, kLogText, logText.c_str());
        labelAudioTest(dialog, core);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    auto* params = paramsOf<AdvancedDialogParams>(dialog);
    if (!params) return FALSE;
    PhoneCore& core = *params->core;
    switch (LOWORD(wParam)) {
    case IDOK: {
        core.settings.autoAnswer = checked(dialog, kAutoAnswer);
        core.settings.dnd = checked(dialog, kDnd);
        core.settings.closeToTray = checked(dialog, kCloseToTray);
        bool log = checked(dialog, kLogToFile);
        std::string notice = sipLogNotice(core.settings.logToFile, log);
        if (!notice.empty()) {
            core.settings.logToFile = log;
            core.applySipLogSetting();
            core.showNotice(notice);
        }
        core.store.saveSettings(core.settings);
        EndDialog(dialog, IDOK);
        return TRUE;
    }
    case IDCANCEL:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    case kAudioTest:
        core.toggleAudioTest();
        labelAudioTest(dialog, core);
        return TRUE;
    case kOpenLogFolder:
        openLogFolder(dialog, core);
        return TRUE;
    case kExit:
        params->exitRequested = true;
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK contactDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* params = reinterpret_cast<ContactDialogParams*>(lParam);
        SetWindowTextW(dialog, params->isNew ? L"New contact" : L"Edit contact");
        SetDlgItemTextW(dialog, kNameField, params->name.c_str());
        SetDlgItemTextW(dialog, kNumberField, params->number.c_str());
        SendDlgItemMessageW(dialog, kNameField, EM_SETCUEBANNER, FALSE, LPARAM(L"Name"));
        SendDlgItemMessageW(dialog, kNumberField, EM_SETCUEBANNER, FALSE, LPARAM(L"Number or SIP address"));
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    auto* params = paramsOf<ContactDialogParams>(dialog);
    if (!params) return FALSE;
    switch (LOWORD(wParam)) {
    case IDOK:
        params->name = itemText(dialog, kNameField);
        params->number = itemText(dialog, kNumberField);
        EndDialog(dialog, IDOK);
        return TRUE;
    case IDCANCEL:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace velphone
