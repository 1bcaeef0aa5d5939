// The book page and the two dialogs on the real phone core (engine made, not
// started). Tests with windows need a display and are skipped without one.
#include "app/core/PhoneCore.h"
#include "app/core/TimeText.h"
#include "app/platform/TextConversion.h"
#include "app/store/ContactList.h"
#include "desktop/pages/BookPage.h"
#include "desktop/pages/BookRows.h"
#include "desktop/pages/Dialogs.h"

#include <gtest/gtest.h>

#include "FormPageHost.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace velphone {
namespace {
namespace book_page_test {
namespace book_page_test {

struct QuietHost : PhonePlatform {
    void post(std::function<void()>) override {}
    void stateChanged() override {}
    std::string recordingsFolder() override { return {}; }
};

CallLogEntry call(const std::string& number, int32_t kind, int64_t startedAt, int32_t duration = 0,
                  const std::string& recording = {})
{
    CallLogEntry e;
    e.number = number;
    e.kind = kind;
    e.startedAt = startedAt;
    e.duration = duration;
    e.recordingPath = recording;
    return e;
}

struct BookFixture : ::testing::Test {
    std::filesystem::path folder;
    QuietHost host;
    std::unique_ptr<PhoneCore> core;

    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-book-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        core = std::make_unique<PhoneCore>(host, folder.string());
    }
    void TearDown() override
    {
        core.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

using BookRowsTest = BookFixture;

TEST_F(BookRowsTest, RecentRowTexts)
{
    core->contacts.put(Contact{"Anna", "200"}, -1);
    const int64_t now = 1765000000000;
    struct Case {
        CallLogEntry entry;
        std::string playing;
        BookRow want;
    } cases[] = {
        {call("200", CallLogOutgoing, now, 65), "",
         {L"\u2197", L"Anna", L"200  \u00B7  " + utf8ToWide(callTimeText(now, now)) + L"  \u00B7  01:05", L""}},
        {call("300", CallLogMissed, now, 0, "C:\\r\\a.wav"), "",
         {L"\u2716", L"300", utf8ToWide(callTimeText(now, now)), L"\u25B6"}},
        {call("300", CallLogIncoming, now, 3, "C:\\r\\a.wav"), "C:\\r\\a.wav",
         {L"\u2199", L"300", utf8ToWide(callTimeText(now, now)) + L"  \u00B7  00:03", L"\u25A0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(recentRow(c.entry, core->contacts, c.playing, now), c.want) << c.entry.number;

    CallLogEntry named = call("200", CallLogOutgoing, now);
    named.name = "Zoë";
    EXPECT_EQ(recentRow(named, core->contacts, "", now)[1], L"Zo\u00EB");
}

TEST(BookRows, ContactRowCapitalisesBeyondAscii)
{
    EXPECT_EQ(contactRow(Contact{"\u00e9mile", "7"}), (BookRow{L"\u00C9", L"\u00E9mile", L"7", L""}));
    EXPECT_EQ(contactRow(Contact{"", "7"}), (BookRow{L"", L"", L"7", L""}));
}

TEST(BookRows, ColumnWidths)
{
    EXPECT_EQ(bookColumnWidths(400, 96), (std::array<int, 4>{32, 132, 200, 36}));
    EXPECT_EQ(bookColumnWidths(10, 96), (std::array<int, 4>{32, 32, 48, 36}));
    EXPECT_EQ(bookColumnWidths(800, 192), (std::array<int, 4>{64, 265, 399, 72}));
}

TEST(BookRows, PlaybackTimerBoundedAtSixHours)
{
    EXPECT_EQ(playbackMilliseconds(0), 300u);
    EXPECT_EQ(playbackMilliseconds(160000), 10300u);
    EXPECT_EQ(playbackMilliseconds(uint64_t(1) << 40), 21600300u);
}

TEST(BookRows, ShownEntryFoundAfterTheListMoved)
{
    std::vector<CallLogEntry> shown{call("1", 0, 10), call("2", 0, 20)};
    std::vector<CallLogEntry> now = shown;
    now.insert(now.begin(), call("3", 0, 30)); // a call ended meanwhile
    EXPECT_EQ(findShown(now, shown[0], 0), std::optional<size_t>(1));
    EXPECT_EQ(findShown(now, shown[1], 1), std::optional<size_t>(2));
    now.erase(now.begin() + 1);
    EXPECT_EQ(findShown(now, shown[0], 0), std::nullopt);
    EXPECT_EQ(findShown(shown, shown[1], 7), std::optional<size_t>(1));
    // The same call from another address is another entry.
    CallLogEntry elsewhere = shown[0];
    elsewhere.address = "sip:1@example.net";
    EXPECT_EQ(findShown(shown, elsewhere, 0), std::nullopt);
}

TEST(Dialogs, SipLogFolderAndNotice)
{
    EXPECT_EQ(sipLogFolder(L"C:\\Users\\a\\Logs\\sip-log.txt"), L"C:\\Users\\a\\Logs");
    EXPECT_EQ(sipLogFolder(L"C:\\Logs\\\\/sip-log.txt"), L"C:\\Logs");
    EXPECT_EQ(sipLogFolder(L"sip-log.txt"), L"");
    EXPECT_EQ(sipLogNotice(false, true), "SIP log: saving to Logs\\sip-log.txt");
    EXPECT_EQ(sipLogNotice(true, false), "SIP log: stopped");
    EXPECT_EQ(sipLogNotice(true, true), "");
}

// Hands the page what the main window hands it: notifications, commands
// (the dialog manager's IDOK among them) and context-menu requests.
LRESULT CALLBACK forwardingHost(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* page = reinterpret_cast<BookPage*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (page) {
        switch (message) {
        case WM_NOTIFY: {
            LRESULT result = 0;
            if (page->onNotify(reinterpret_cast<NMHDR*>(lParam), &result)) return result;
            break;
        }
        case WM_COMMAND:
            if (page->onCommand(LOWORD(wParam))) return 0;
            break;
        case WM_CONTEXTMENU:
            if (page->onContextMenu(HWND(wParam), lParam)) return 0;
            break;
        default:
            break;
        }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class BookPageTest : public BookFixture {
protected:
    void SetUp() override
    {
        BookFixture::SetUp();
        hostWindow = test::makeFormPageHost(L"BookPageTestHost", forwardingHost);
        if (!hostWindow) GTEST_SKIP() << "no display to create windows on";
        makePage(96);
    }
    void makePage(int dpi)
    {
        SetWindowLongPtrW(hostWindow, GWLP_USERDATA, 0);
        page.reset();
        while (HWND child = GetWindow(hostWindow, GW_CHILD)) DestroyWindow(child);
        theme.create(dpi);
        page = std::make_unique<BookPage>(
            hostWindow, &theme, core.get(), [this](const std::string& n) { dialled.push_back(n); },
            [this] { ++backs; });
        SetWindowLongPtrW(hostWindow, GWLP_USERDATA, LONG_PTR(page.get()));
        RECT client{0, 0, MulDiv(404, dpi, 96), MulDiv(741, dpi, 96)};
        page->layout(client);
    }
    void TearDown() override
    {
        if (hostWindow) SetWindowLongPtrW(hostWindow, GWLP_USERDATA, 0);
        page.reset();
        if (hostWindow) DestroyWindow(hostWindow);
        theme.destroy();
        BookFixture::TearDown();
    }
    int rows() const { return int(SendMessageW(page->listView(), LVM_GETITEMCOUNT, 0, 0)); }
    std::wstring cell(int row, int column) const
    {
        wchar_t text[256] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = 256;
        SendMessageW(page->listView(), LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
        return text;
    }
    // Acts on the first modal dialog of the page once it is shown with its
    // texts in (its caption no longer the template's); from another thread,
    // bounded.
    std::thread whenDialog(std::function<void(HWND)> act)
    {
        return std::thread([this, act] {
            for (int i = 0; i < 500; ++i) {
                HWND dialog = FindWindowW(L"#32770", nullptr);
                wchar_t caption[32] = {};
                if (dialog) GetWindowTextW(dialog, caption, 32);
                if (dialog && GetWindow(dialog, GW_OWNER) == hostWindow && IsWindowVisible(dialog) &&
                    std::wstring(caption) != L"Contact") {
                    act(dialog);
                    dialogSeen = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    std::thread saveInDialog(std::wstring name, std::wstring number)
    {
        return whenDialog([name, number](HWND dialog) {
            SetDlgItemTextW(dialog, 1011, name.c_str());
            SetDlgItemTextW(dialog, 1012, number.c_str());
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        });
    }

    // Runs what the queue holds as the program's loop does on a form page.
    void pump()
    {
        MSG msg;
        for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
            if (IsDialogMessageW(hostWindow, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The page on a shown window, the list focused with `row` selected, as
    // after a person's click on the row.
    void pickRow(int row)
    {
        ShowWindow(hostWindow, SW_SHOW);
        SetForegroundWindow(hostWindow);
        SetFocus(page->listView());
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(page->listView(), LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
        pump();
    }
    int selected() const { return int(SendMessageW(page->listView(), LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }
    bool rowInView(int row) const
    {
        int top = int(SendMessageW(page->listView(), LVM_GETTOPINDEX, 0, 0));
        int perPage = int(SendMessageW(page->listView(), LVM_GETCOUNTPERPAGE, 0, 0));
        return row >= top && row < top + perPage;
    }
    void addContacts(int count)
    {
        std::vector<Contact> many;
        for (int i = 0; i < count; ++i) {
            char name[32];
            snprintf(name, sizeof name, "Anna Adams %03d", i);
            many.push_back(Contact{name, std::to_string(1000 + i)});
        }
        core->contacts.contacts.insert(core->contacts.contacts.end(), many.begin(), many.end());
        core->contacts.save();
    }

    HWND hostWindow = nullptr;
    FormTheme theme;
    std::unique_ptr<BookPage> page;
    std::vector<std::string> dialled;
    int backs = 0;
    std::atomic<bool> dialogSeen{false};
};

TEST_F(BookPageTest, RowActsOnTheEntryItShowsAfterACallEnded)
{
    core->callLog.add(call("111", CallLogOutgoing, 1000));
    core->callLog.add(call("222", CallLogOutgoing, 2000));
    page->show(true);
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(cell(0, 1), L"222");

    core->callLog.add(call("333", CallLogMissed, 3000)); // ends while the page shows
    page->activate(0);
    EXPECT_EQ(dialled, std::vector<std::string>{"222"});

    page->refreshIfChanged();
    ASSERT_EQ(rows(), 3);
    EXPECT_EQ(cell(0, 1), L"333");
    EXPECT_EQ(cell(1, 1), L"222");
}

TEST_F(BookPageTest, RecentCallIsCalledBackAtTheAddressItCameFrom)
{
    core->contacts.put(Contact{"Carol", "sip:carol@example.net"}, -1);
    core->contacts.put(Contact{"Dora", "+49 30 1234567"}, -1);
    CallLogEntry carol = call("carol", CallLogMissed, 3000);
    carol.address = "sip:carol@example.net:5070";
    CallLogEntry dora = call("+49301234567", CallLogIncoming, 2000, 5);
    dora.address = "sip:+49301234567@example.org";
    core->callLog.add(call("111", CallLogOutgoing, 1000)); // written before addresses were kept
    core->callLog.add(dora);
    core->callLog.add(carol);
    page->show(true);
    ASSERT_EQ(rows(), 3);
    // Shown as before, named by the contacts kept as an address and as a number.
    EXPECT_EQ(cell(0, 1), L"Carol");
    EXPECT_EQ(cell(0, 2).rfind(L"carol  \u00B7  ", 0), 0u) << wideToUtf8(cell(0, 2));
    EXPECT_EQ(cell(1, 1), L"Dora");
    EXPECT_EQ(cell(2, 1), L"111");

    for (int row : {0, 1, 2}) page->activate(row);
    EXPECT_EQ(dialled, (std::vector<std::string>{"sip:carol@example.net:5070", "sip:+49301234567@example.org", "111"}));
}

TEST_F(BookPageTest, EnterOnARowCallsItUp)
{
    core->contacts.put(Contact{"Anna", "200"}, -1);
    core->contacts.put(Contact{"Bert", "300"}, -1);
    core->callLog.add(call("111", CallLogOutgoing, 1000));
    core->callLog.add(call("222", CallLogIncoming, 2000));
    struct Case {
        bool contacts;
        int row;
        bool throughDialogManager; // the program's loop; else straight to the list
        std::string want;
    } cases[] = {
        {true, 1, true, "300"},
        {false, 1, true, "111"},
        {true, 0, false, "200"},
        {false, 1, false, "111"},
    };
    page->show(true);
    for (const Case& c : cases) {
        dialled.clear();
        page->setTab(c.contacts);
        pickRow(c.row);
        ASSERT_EQ(GetFocus(), page->listView());
        if (c.throughDialogManager) {
            PostMessageW(page->listView(), WM_KEYDOWN, VK_RETURN, 0x001C0001);
            pump();
        } else {
            SendMessageW(page->listView(), WM_KEYDOWN, VK_RETURN, 0x001C0001);
        }
        EXPECT_EQ(dialled, std::vector<std::string>{c.want}) << c.contacts << " row " << c.row;
    }
}

// Enter reaches the page as the dialog manager's IDOK or as the list's own
// NM_RETURN; a list may report the same Enter as an activation too.
TEST_F(BookPageTest, EnterActsOnceWhenTheListReportsTheActivationToo)
{
    core->contacts.put(Contact{"Anna", "200"}, -1);
    core->contacts.put(Contact{"Bert", "300"}, -1);
    page->show(true);
    page->setTab(true);
    HWND list = page->listView();
    auto notify = [&](UINT code, int row) {
        NMITEMACTIVATE note{};
        note.hdr.hwndFrom = list;
        note.hdr.idFrom = UINT_PTR(BookPage::kListId);
        note.hdr.code = code;
        note.iItem = row;
        SendMessageW(hostWindow, WM_NOTIFY, WPARAM(BookPage::kListId), LPARAM(&note));
    };
    struct Case {
        const char* name;
        bool throughDialogManager; // IDOK; else NM_RETURN
    } cases[] = {
        {"IDOK, then the activation", true},
        {"NM_RETURN, then the activation", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialled.clear();
        pickRow(1);
        ASSERT_EQ(GetFocus(), list);
        if (c.throughDialogManager) SendMessageW(hostWindow, WM_COMMAND, IDOK, 0);
        else notify(UINT(NM_RETURN), -1);
        notify(LVN_ITEMACTIVATE, 1);
        EXPECT_EQ(dialled, std::vector<std::string>{"300"});

        // The next activation is the person's own double click: it acts.
        dialled.clear();
        notify(UINT(NM_DBLCLK), 0);
        notify(LVN_ITEMACTIVATE, 0);
        EXPECT_EQ(dialled, std::vector<std::string>{"200"});
    }
}

TEST_F(BookPageTest, KeyboardOpensTheRowMenuUnderTheRow)
{
    core->contacts.put(Contact{"Anna", "200"}, -1);
    core->contacts.put(Contact{"Bert", "300"}, -1);
    struct Case {
        const char* keys;
        UINT message;
        WPARAM key;
        bool shift;
    } cases[] = {
        {"Shift+F10", WM_SYSKEYDOWN, VK_F10, true},
        {"the Menu key", WM_KEYDOWN, VK_APPS, false},
    };
    page->show(true);
    page->setTab(true);
    for (const Case& c : cases) {
        dialled.clear();
        pickRow(1);
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        BYTE before = keys[VK_SHIFT];
        keys[VK_SHIFT] = c.shift ? 0x80 : 0;
        SetKeyboardState(keys);
        // The menu's first item is Call: pick it as a person would, from the keys.
        std::atomic<bool> menuSeen{false};
        std::thread picker([&menuSeen] {
            for (int i = 0; i < 500; ++i) {
                HWND menu = FindWindowW(L"#32768", nullptr);
                if (menu && IsWindowVisible(menu)) {
                    menuSeen = true;
                    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        PostMessageW(page->listView(), c.message, c.key, 0x00440001);
        for (int i = 0; i < 300 && !(menuSeen && !dialled.empty()); ++i) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        picker.join();
        keys[VK_SHIFT] = before;
        SetKeyboardState(keys);
        EXPECT_TRUE(menuSeen) << c.keys;
        EXPECT_EQ(dialled, std::vector<std::string>{"300"}) << c.keys;
    }
}

TEST_F(BookPageTest, ColumnsFitTheListAsItsRowsComeAndGo)
{
    for (int dpi : {96, 144}) {
        makePage(dpi);
        page->show(true);
        page->setTab(true);
        HWND list = page->listView();
        for (int count : {500, 1, 3, 500, 1}) {
            core->contacts.contacts.clear();
            addContacts(count);
            page->refill();
            RECT inside{};
            GetClientRect(list, &inside);
            int sum = 0;
            for (int column = 0; column < 4; ++column)
                sum += int(SendMessageW(list, LVM_GETCOLUMNWIDTH, WPARAM(column), 0));
            LONG style = GetWindowLongW(list, GWL_STYLE);
            EXPECT_EQ(sum, inside.right) << dpi << " dpi, " << count << " rows";
            EXPECT_FALSE(style & WS_HSCROLL) << dpi << " dpi, " << count << " rows";
            EXPECT_EQ(bool(style & WS_VSCROLL), count == 500) << dpi << " dpi, " << count << " rows";
        }
    }
}

TEST_F(BookPageTest, SavedContactIsSelectedAndInView)
{
    addContacts(500);
    page->show(true);
    page->setTab(true);
    struct Case {
        const char* what;
        int index;
        std::wstring name;
        std::string number;
    } cases[] = {
        {"added at the end", -1, L"Zora", "9001"},
        {"added in the middle", -1, L"Anna Adams 250b", "9002"},
        {"renamed from the top to the end", 0, L"Zuzana", "1000"},
        {"edited near the end", 499, L"Anna Adams 499", "9003"},
    };
    for (const Case& c : cases) {
        std::string name = c.index < 0 ? "" : core->contacts.contacts[size_t(c.index)].name;
        std::string number = c.index < 0 ? "" : core->contacts.contacts[size_t(c.index)].number;
        // Start from the other end of the list than where the contact lands.
        SendMessageW(page->listView(), LVM_ENSUREVISIBLE, 0, FALSE);
        dialogSeen = false;
        std::thread filler = saveInDialog(c.name, utf8ToWide(c.number));
        page->editContact(c.index, number, name);
        filler.join();
        ASSERT_TRUE(dialogSeen) << c.what;
        int row = selected();
        ASSERT_GE(row, 0) << c.what;
        EXPECT_EQ(cell(row, 1), c.name) << c.what;
        EXPECT_EQ(cell(row, 2), utf8ToWide(c.number)) << c.what;
        EXPECT_TRUE(rowInView(row)) << c.what << ": row " << row;
    }
}

TEST_F(BookPageTest, TabsAndEmptyTexts)
{
    page->show(true);
    EXPECT_FALSE(page->isContactsTab());
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(page->onCommand(BookPage::kContactsTabId));
    EXPECT_TRUE(page->isContactsTab());
    wchar_t text[64] = {};
    GetWindowTextW(GetDlgItem(hostWindow, BookPage::kActionId), text, 64);
    EXPECT_STREQ(text, L"+ Add contact");
    EXPECT_TRUE(page->onCommand(BookPage::kBackId));
    EXPECT_EQ(backs, 1);
    EXPECT_FALSE(page->onCommand(9999));
}

TEST_F(BookPageTest, ContactTypedBeyondAsciiSurvivesSaveAndLoad)
{
    page->show(true);
    std::thread filler = saveInDialog(L"  Zo\u00EB \u00C5ngstr\u00F6m \u4E2D\U0001F600 ", L" sip:j\u00FCrgen@example.org ");
    page->editContact(-1, "", "");
    filler.join();
    ASSERT_TRUE(dialogSeen);
    ContactList reloaded(&core->store);
    ASSERT_EQ(reloaded.contacts.size(), 1u);
    EXPECT_EQ(reloaded.contacts[0].name, "Zo\u00EB \u00C5ngstr\u00F6m \u4E2D\U0001F600");
    EXPECT_EQ(reloaded.contacts[0].number, "sip:j\u00FCrgen@example.org");
    EXPECT_TRUE(page->isContactsTab());
    EXPECT_EQ(cell(0, 1), L"Zo\u00EB \u00C5ngstr\u00F6m \u4E2D\U0001F600");
}

TEST_F(BookPageTest, EditedContactReplacesItsOwnEntryAfterTheListMoved)
{
    core->contacts.put(Contact{"Bob", "2"}, -1);
    core->contacts.put(Contact{"Carl", "3"}, -1);
    page->setTab(true);
    // While the dialog is open another contact lands before Carl.
    std::thread filler = saveInDialog(L"Carla", L"33");
    core->contacts.put(Contact{"Adam", "1"}, -1);
    page->editContact(1, "3", "Carl");
    filler.join();
    ASSERT_TRUE(dialogSeen);
    std::vector<std::string> names;
    for (const Contact& c : core->contacts.contacts) names.push_back(c.name + "=" + c.number);
    EXPECT_EQ(names, (std::vector<std::string>{"Adam=1", "Bob=2", "Carla=33"}));
}

TEST_F(BookPageTest, EmptyNumberSavesNothingAndEmptyNameTakesTheNumber)
{
    std::thread first = saveInDialog(L"Nobody", L"   ");
    page->editContact(-1, "", "");
    first.join();
    EXPECT_TRUE(core->contacts.contacts.empty());
    dialogSeen = false;
    std::thread second = saveInDialog(L"", L"5005");
    page->editContact(-1, "", "");
    second.join();
    ASSERT_EQ(core->contacts.contacts.size(), 1u);
    EXPECT_EQ(core->contacts.contacts[0].name, "5005");
}

TEST_F(BookPageTest, ClearEmptiesTheLogAndKeepsTheRecordings)
{
    page->show(true);
    EXPECT_TRUE(page->onCommand(BookPage::kActionId)); // an empty log: nothing asked, nothing waits
    std::filesystem::path recording = folder / "call.wav";
    { std::ofstream(recording) << "RIFF"; }
    core->callLog.add(call("111", CallLogOutgoing, 1000, 4, recording.string()));
    page->refill();
    std::thread cancel = whenDialog([](HWND box) { PostMessageW(box, WM_COMMAND, IDCANCEL, 0); });
    page->onCommand(BookPage::kActionId);
    cancel.join();
    ASSERT_TRUE(dialogSeen);
    EXPECT_EQ(core->callLog.entries.size(), 1u);
    dialogSeen = false;
    std::thread ok = whenDialog([](HWND box) { PostMessageW(box, WM_COMMAND, IDOK, 0); });
    page->onCommand(BookPage::kActionId);
    ok.join();
    ASSERT_TRUE(dialogSeen);
    EXPECT_TRUE(core->callLog.entries.empty());
    EXPECT_TRUE(core->store.loadCallLog().empty());
    EXPECT_TRUE(std::filesystem::exists(recording));
    EXPECT_EQ(rows(), 0);
}

TEST_F(BookPageTest, MissingRecordingSaysSoAndPlaysNothing)
{
    page->show(true);
    std::wstring text;
    std::thread reader = whenDialog([&text](HWND box) {
        wchar_t buffer[128] = {};
        GetDlgItemTextW(box, 0xFFFF, buffer, 128); // the message box's text
        text = buffer;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    page->togglePlayback((folder / "gone.wav").string());
    reader.join();
    ASSERT_TRUE(dialogSeen);
    EXPECT_EQ(text, L"The recording file is gone.");
    EXPECT_TRUE(page->playingPath().empty());
}

TEST_F(BookPageTest, AdvancedDialogAppliesOnOkOnlyAndExitAppliesNothing)
{
    core->settings.logToFile = false;
    AdvancedDialogParams params{core.get(), false};
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAdvancedDialogId), hostWindow,
                                     advancedDialogProc, LPARAM(&params));
    ASSERT_NE(dialog, nullptr);
    CheckDlgButton(dialog, 1001, BST_CHECKED);
    CheckDlgButton(dialog, 1003, BST_CHECKED);
    SendMessageW(dialog, WM_COMMAND, 1008, 0);
    EXPECT_TRUE(params.exitRequested);
    EXPECT_FALSE(core->settings.autoAnswer);
    EXPECT_FALSE(core->settings.logToFile);
    DestroyWindow(dialog);

    params = AdvancedDialogParams{core.get(), false};
    dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAdvancedDialogId), hostWindow,
                                advancedDialogProc, LPARAM(&params));
    ASSERT_NE(dialog, nullptr);
    wchar_t text[512] = {};
    GetDlgItemTextW(dialog, 1004, text, 512);
    EXPECT_NE(std::wstring(text).find(L"\nAll SIP messages; up to 2 x 5 MB."), std::wstring::npos);
    CheckDlgButton(dialog, 1001, BST_CHECKED);
    CheckDlgButton(dialog, 1003, BST_CHECKED);
    CheckDlgButton(dialog, 1005, BST_UNCHECKED);
    SendMessageW(dialog, WM_COMMAND, IDOK, 0);
    DestroyWindow(dialog);
    EXPECT_FALSE(params.exitRequested);
    EXPECT_EQ(core->currentNotice(), "SIP log: saving to Logs\\sip-log.txt");
    PhoneSettings saved = core->store.loadSettings();
    EXPECT_TRUE(saved.autoAnswer);
    EXPECT_TRUE(saved.logToFile);
    EXPECT_FALSE(saved.closeToTray);
}

}  // namespace book_page_test
}  // namespace book_page_test
} // namespace
} // namespace velphone
