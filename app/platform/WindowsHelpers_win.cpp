#include "app/platform/WindowsHelpers.h"

#include "app/platform/TextConversion.h"

namespace velphone {

std::string knownFolderPath(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
    std::string result;
    if (SUCCEEDED(hr) && path) result = wideToUtf8(path);
    CoTaskMemFree(path);
    return result;
}

std::wstring windowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    if (length < 1) return {};
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return text;
}

} // namespace velphone
