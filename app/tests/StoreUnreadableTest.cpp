// Data files that exist but cannot be read: what loads in their place is
// kept in memory and never written over them; the user is told once per
// file; once a file reads again the run's changes join its content.

#include "CoreTestHost.h"
#include "StoreTestSupport.h"
#include "UnreadableFiles.h"

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

#include <optional>

namespace velphone {
namespace {
namespace store_unreadable_test {

using storetest::StoreFolder;
using storetest::UnreadableFiles;

CallLogEntry call(const std::string& number) {
    CallLogEntry entry;
    entry.number = number;
    entry.startedAt = 1'765'000'000'000;
    return entry;
}

// Three contacts, fifty calls and settings with a changed level.
void fill(const StoreFolder& folder) {
    PhoneStore store(folder.utf8());
    ASSERT_TRUE(store.saveContacts({{"Ann", "1"}, {"Bob", "2"}, {"Cy", "3"}}));
    std::vector<CallLogEntry> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(call("old" + std::to_string(i)));
    ASSERT_TRUE(store.saveCallLog(calls));
    PhoneSettings settings;
    settings.micLevel = 10;
    ASSERT_TRUE(store.saveSettings(settings));
}

TEST(StoreUnreadable, AFileThatCannotBeReadIsNeverWrittenOverUntilItReadsAgain) {
    StoreFolder folder;
    fill(folder);
    const std::string contactsBefore = folder.read(kContactsFile);
    const std::string callsBefore = folder.read(kCallLogFile);
    const std::string settingsBefore = folder.read(kSettingsFile);

    PhoneStore store(folder.utf8());
    std::vector<std::string> told;
    store.unreadableRefused = [&](const std::string& name) { told.push_back(name); };
    std::optional<ContactList> contacts;
    std::optional<CallLog> log;
    PhoneSettings settings;
    {
        UnreadableFiles held({folder.file(kContactsFile), folder.file(kCallLogFile), folder.file(kSettingsFile)});
        ASSERT_TRUE(held.holds());
        contacts.emplace(&store);
        log.emplace(&store);
        settings = store.loadSettings();
        EXPECT_TRUE(contacts->contacts.empty());
        EXPECT_TRUE(log->entries.empty());
        EXPECT_EQ(settings.micLevel, 50);
        for (const char* name : {kContactsFile, kCallLogFile, kSettingsFile}) EXPECT_TRUE(store.unreadable(name));

        // The changes stay in memory; nothing is written; each file is told once.
        EXPECT_FALSE(contacts->put({"Dee", "4"}, -1));
        EXPECT_FALSE(contacts->put({"Eve", "5"}, -1));
        EXPECT_FALSE(log->add(call("new1")));
        EXPECT_FALSE(log->add(call("new2")));
        settings.dnd = true;
        EXPECT_FALSE(store.saveSettings(settings));
        EXPECT_FALSE(store.saveSettings(settings));
        EXPECT_EQ(contacts->contacts.size(), 2u);
        EXPECT_EQ(log->entries.size(), 2u);
        EXPECT_EQ(told, (std::vector<std::string>{kContactsFile, kCallLogFile, kSettingsFile}));
    }
    EXPECT_EQ(folder.read(kContactsFile), contactsBefore);
    EXPECT_EQ(folder.read(kCallLogFile), callsBefore);
    EXPECT_EQ(folder.read(kSettingsFile), settingsBefore);

    // Readable again: the next change reads the file and keeps both.
    EXPECT_TRUE(contacts->put({"Fay", "6"}, -1));
    const auto book = store.loadContacts();
    ASSERT_EQ(book.size(), 6u);
    EXPECT_EQ(book.front().name, "Ann");
    EXPECT_EQ(book.back().name, "Fay");
    EXPECT_TRUE(log->add(call("new3")));
    const auto calls = store.loadCallLog();
    ASSERT_EQ(calls.size(), 53u);
    EXPECT_EQ(calls[0].number, "new3");
    EXPECT_EQ(calls[2].number, "new1");
    EXPECT_EQ(calls[3].number, "old0");
    EXPECT_EQ(calls[52].number, "old49");

    // The settings are not read again by themselves: still not saved, and
    // not told twice, until a read succeeds.
    EXPECT_FALSE(store.saveSettings(settings));
    EXPECT_EQ(told.size(), 3u);
    EXPECT_EQ(store.loadSettings().micLevel, 10);
    EXPECT_TRUE(store.saveSettings(settings));
    EXPECT_TRUE(store.loadSettings().dnd);
}

TEST(StoreUnreadable, AMissingFileIsNoUnreadableOne) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ContactList contacts(&store);
    EXPECT_FALSE(store.unreadable(kContactsFile));
    EXPECT_TRUE(contacts.put({"Ann", "1"}, -1));
    EXPECT_EQ(store.loadContacts().size(), 1u);
}

TEST(StoreUnreadable, TheCoreTellsTheUserOncePerFileAndOnceSaved) {
    StoreFolder folder;
    fill(folder);
    test::TestHost host;
    test::ManualClock clock;
    UnreadableFiles held({folder.file(kContactsFile)});
    ASSERT_TRUE(held.holds());
    PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
    core.setClock(clock.function());
    EXPECT_FALSE(core.contacts.put({"Dee", "4"}, -1));
    EXPECT_EQ(core.currentNotice(), "Cannot read the contacts file: changes are not saved to it");
    clock.now += 5000;
    EXPECT_FALSE(core.contacts.put({"Eve", "5"}, -1));
    for (int i = 0; i < 4; ++i) core.tick();
    EXPECT_EQ(core.currentNotice(), "");
    // Readable again: the tick saves the changes without waiting for another.
    held.release();
    for (int i = 0; i < 4; ++i) core.tick();
    EXPECT_EQ(core.currentNotice(), "The contacts file is saved now");
    EXPECT_EQ(core.store.loadContacts().size(), 5u);
    EXPECT_TRUE(core.contacts.put({"Fay", "6"}, -1));
    EXPECT_EQ(core.store.loadContacts().size(), 6u);
}

// Also not the account's own notice when it is the account file that
// cannot be read: its refused save is told once, as that file's.
TEST(StoreUnreadable, TheStartDoesNotHideTheNotice) {
    for (const char* name : {kSettingsFile, kAccountFile}) {
        SCOPED_TRACE(name);
        StoreFolder folder;
        fill(folder);
        ASSERT_EQ(PhoneStore(folder.utf8()).saveAccount(test::peerAccount("old")), SaveResult::Saved);
        test::TestHost host;
        UnreadableFiles held({folder.file(name)});
        ASSERT_TRUE(held.holds());
        PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
        // As the window does before it offers the account.
        core.store.loadAccount();
        core.start(test::peerAccount("alice"));
        EXPECT_EQ(core.currentNotice(), unreadableNotice(name));
        ASSERT_TRUE(host.pumpUntil([&] { return test::sipPortOf(core) != 0; }));
        host.pump();
        EXPECT_EQ(core.currentNotice(), unreadableNotice(name));
    }
}

}  // namespace store_unreadable_test
} // namespace
} // namespace velphone
