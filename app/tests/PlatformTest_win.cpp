#include "StoreTestSupport.h"

#include "app/platform/DataFolders.h"
#include "app/platform/TextConversion.h"
#include "app/platform/WindowsHelpers.h"
#include "app/store/CallLog.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace platform_test_win {

using storetest::StoreFolder;

// Letters that no single ANSI code page holds together.
const char kWideLeaf[] = "\xC3\x9F\xD0\x96\xCE\xA9\xE6\x97\xA5\xE6\x9C\xAC";

TEST(PlatformFolders, KnownFoldersExist) {
    const std::string roaming = knownFolderPath(FOLDERID_RoamingAppData);
    ASSERT_FALSE(roaming.empty());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(utf8ToWide(roaming))));
    EXPECT_EQ(dataFolderPath(), roaming + "\\Velmora Phone");
    const std::string documents = knownFolderPath(FOLDERID_Documents);
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(recordingsFolderPath(), documents + "\\Velmora Phone\\Recordings");
}

TEST(PlatformFolders, AnUnknownFolderGivesNothing) {
    const KNOWNFOLDERID bogus = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(knownFolderPath(bogus), "");
}

TEST(PlatformFolders, StoreWorksInAFolderOutsideTheAnsiCodePage) {
    StoreFolder folder(kWideLeaf);
    const std::string data = joinPath(joinPath(folder.utf8(), kWideLeaf), "Velmora Phone");
    PhoneStore store(data);
    Account account;
    account.user = "\xE6\x97\xA5";
    ASSERT_EQ(store.saveAccount(account), SaveResult::Saved);
    EXPECT_EQ(store.loadAccount().user, account.user);
    CallLog log(&store);
    ASSERT_TRUE(log.add({"200", "", 0, 1, 0, data + "\\rec.wav", ""}));
    EXPECT_EQ(CallLog(&store).entries.at(0).recordingPath, data + "\\rec.wav");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(utf8ToWide(data)) / L"calllog.txt"));
}

// The user's folders as the registry names them; the known folder follows a
// redirection there, also into letters outside the ANSI code page.
TEST(PlatformFolders, KnownFolderOutsideTheAnsiCodePage) {
    StoreFolder folder(kWideLeaf);
    const std::wstring target = utf8ToWide(folder.utf8()) + L"\\" + utf8ToWide(kWideLeaf) + L"\\Roaming";
    constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    std::wstring before;
    const bool had = RegQueryValueExW(key, L"AppData", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    if (had) {
        before.resize(size / sizeof(wchar_t));
        RegQueryValueExW(key, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(before.data()), &size);
    }
    RegSetValueExW(key, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                   static_cast<DWORD>((target.size() + 1) * sizeof(wchar_t)));
    const std::string path = knownFolderPath(FOLDERID_RoamingAppData);
    const std::string data = dataFolderPath();
    if (had) {
        RegSetValueExW(key, L"AppData", 0, type, reinterpret_cast<const BYTE*>(before.data()), size);
    } else {
        RegDeleteValueW(key, L"AppData");
    }
    RegCloseKey(key);
    if (path != wideToUtf8(target)) GTEST_SKIP() << "this system does not take the redirection: " << path;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(target))); // made on demand
    EXPECT_EQ(data, wideToUtf8(target) + "\\Velmora Phone");
    PhoneStore store(data);
    PhoneSettings defaults;
    EXPECT_TRUE(store.saveSettings(defaults));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(target) / L"Velmora Phone" / L"settings.txt"));
}

TEST(PlatformWindow, ReadsTheTextOfAControl) {
    const std::wstring text = L"Caf\u00E9 \u65E5\u672C";
    // A message-only window needs no display.
    HWND window = CreateWindowExW(0, L"STATIC", text.c_str(), 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(windowText(window), text);
    SetWindowTextW(window, L"");
    EXPECT_EQ(windowText(window), L"");
    DestroyWindow(window);
}

}  // namespace platform_test_win
} // namespace
} // namespace velphone
