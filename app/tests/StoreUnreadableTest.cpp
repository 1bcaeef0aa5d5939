// Data files that exist but cannot be read: what loads in their place is
// kept in memory and never written over them; the user is told once per
// file; once a file reads again the run's changes join its content.

#include "CoreTestHost.h"
#include "StoreTestSupport.h"
#include "UnreadableFiles.h"

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/FileIo.h"
#include "app/store/PhoneStore.h"
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

    // The settings too: the save reads the file, keeps the changed Do Not
    // Disturb and takes the level from the file, in memory as on the disk.
    EXPECT_TRUE(store.saveSettings(settings));
    EXPECT_EQ(told.size(), 3u);
    EXPECT_TRUE(settings.dnd);
    EXPECT_EQ(settings.micLevel, 10);
    const PhoneSettings saved = store.loadSettings();
    EXPECT_TRUE(saved.dnd);
    EXPECT_EQ(saved.micLevel, 10);
}

// Settings in which every member differs from the defaults.
PhoneSettings savedSettings() {
    PhoneSettings settings;
    settings.autoAnswer = true;
    settings.dnd = true;
    settings.logToFile = true;
    settings.micLevel = 10;
    settings.lastDialed = "300";
    settings.phoneOn = true;
    settings.closeToTray = false;
    return settings;
}

std::string settingsText(const PhoneSettings& s) {
    return std::string("autoAnswer=") + (s.autoAnswer ? "1" : "0") + "\ndnd=" + (s.dnd ? "1" : "0") +
           "\nlogToFile=" + (s.logToFile ? "1" : "0") + "\nmicLevel=" + std::to_string(s.micLevel) +
           "\nlastDialed=" + s.lastDialed + "\nphoneOn=" + (s.phoneOn ? "1" : "0") +
           "\ncloseToTray=" + (s.closeToTray ? "1" : "0") + "\n";
}

struct RejoinCase {
    const char* name;
    // Changes saved while the file is held, and after its release.
    std::function<void(PhoneSettings&)> before;
    std::function<void(PhoneSettings&)> after;
    // What changes in savedSettings() once both are saved.
    std::function<void(PhoneSettings&)> expected;
};

const RejoinCase kRejoinCases[] = {
    {"nothing changed", {}, {}, {}},
    {"a level before, a number after", [](PhoneSettings& s) { s.micLevel = 30; },
     [](PhoneSettings& s) { s.lastDialed = "400"; },
     [](PhoneSettings& s) {
         s.micLevel = 30;
         s.lastDialed = "400";
     }},
    // The person's last word, though it equals what loaded.
    {"turned on and off again", [](PhoneSettings& s) { s.dnd = true; }, [](PhoneSettings& s) { s.dnd = false; },
     [](PhoneSettings& s) { s.dnd = false; }},
    // As the options dialog saves every box: unchanged ones are no change.
    {"unchanged values written again", [](PhoneSettings& s) { s.closeToTray = true; },
     [](PhoneSettings& s) { s.autoAnswer = false; }, {}},
};

TEST(StoreUnreadable, SettingsReadAgainTakeTheFileWithTheChangesSinceTheLoadOnTop) {
    for (const RejoinCase& c : kRejoinCases) {
        SCOPED_TRACE(c.name);
        StoreFolder folder;
        PhoneSettings onDisk = savedSettings();
        ASSERT_TRUE(PhoneStore(folder.utf8()).saveSettings(onDisk));
        PhoneStore store(folder.utf8());
        PhoneSettings settings;
        {
            UnreadableFiles held({folder.file(kSettingsFile)});
            ASSERT_TRUE(held.holds());
            settings = store.loadSettings();
            EXPECT_EQ(settingsText(settings), settingsText(PhoneSettings{}));
            if (c.before) {
                c.before(settings);
                EXPECT_FALSE(store.saveSettings(settings));
            }
            EXPECT_FALSE(store.rejoinSettings(settings));
        }
        if (c.after) {
            c.after(settings);
            EXPECT_TRUE(store.saveSettings(settings));
        } else {
            EXPECT_TRUE(store.rejoinSettings(settings));
            EXPECT_FALSE(store.rejoinSettings(settings));
            EXPECT_TRUE(store.saveSettings(settings));
        }
        PhoneSettings expected = savedSettings();
        if (c.expected) c.expected(expected);
        EXPECT_EQ(settingsText(settings), settingsText(expected));
        EXPECT_EQ(folder.read(kSettingsFile), settingsText(expected));
    }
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

// The files held at start, and what the person is told.
struct HeldAtStartCase {
    std::vector<std::string> names;
    const char* notice;
};

TEST(StoreUnreadable, EachFileThatCannotBeReadIsToldAtStartAndTheStartKeepsIt) {
    const HeldAtStartCase cases[] = {
        {{kSettingsFile}, "Cannot read the settings file: changes are not saved to it"},
        {{kCallLogFile}, "Cannot read the call log file: changes are not saved to it"},
        {{kContactsFile}, "Cannot read the contacts file: changes are not saved to it"},
        // A backup or sync tool holds several at once: each is named.
        {{kSettingsFile, kContactsFile}, "Cannot read the settings and contacts files: changes are not saved to them"},
        {{kSettingsFile, kCallLogFile, kContactsFile},
         "Cannot read the settings, call log and contacts files: changes are not saved to them"},
    };
    for (const HeldAtStartCase& c : cases) {
        SCOPED_TRACE(c.notice);
        StoreFolder folder;
        fill(folder);
        std::vector<std::string> before;
        std::vector<std::string> paths;
        for (const std::string& name : c.names) {
            before.push_back(folder.read(name));
            paths.push_back(folder.file(name));
        }
        test::TestHost host;
        UnreadableFiles held(paths);
        ASSERT_TRUE(held.holds());
        PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
        EXPECT_EQ(core.currentNotice(), c.notice);
        // As the window starts a phone that was on at the last exit.
        core.start(test::peerAccount("alice"));
        EXPECT_EQ(core.currentNotice(), c.notice);
        ASSERT_TRUE(host.pumpUntil([&] { return test::sipPortOf(core) != 0; }));
        host.pump();
        EXPECT_EQ(core.currentNotice(), c.notice);
        held.release();
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(folder.read(c.names[i]), before[i]);
    }
    // Files that read give no notice.
    StoreFolder folder;
    fill(folder);
    test::TestHost host;
    PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
    EXPECT_EQ(core.currentNotice(), "");
}

// "settings.txt" held by another program while the phone starts and released
// a moment later: Do Not Disturb must not stay off until a restart.
struct HeldSettingsCase {
    const char* name;
    bool changedBefore;  // the level changed and the phone started while held
                         // (else started after the release)
    bool retryReads;     // else the save of a change after the release
};

const HeldSettingsCase kHeldSettingsCases[] = {
    {"changes before, read by the retry", true, true},
    {"changes before, read by the save of a change", true, false},
    {"no change before, read by the retry", false, true},
};

TEST(StoreUnreadable, SettingsHeldAtStartTakeEffectOnceReadWithTheChangesOnTop) {
    qvsip::Logger::instance().setEchoToStderr(false);
    for (const HeldSettingsCase& c : kHeldSettingsCases) {
        SCOPED_TRACE(c.name);
        StoreFolder folder;
        PhoneSettings onDisk;
        onDisk.dnd = true;
        onDisk.logToFile = true;
        onDisk.micLevel = 10;
        onDisk.lastDialed = "300";
        onDisk.closeToTray = false;
        ASSERT_TRUE(PhoneStore(folder.utf8()).saveSettings(onDisk));
        test::TestHost host;
        std::optional<UnreadableFiles> held;
        held.emplace(std::vector<std::string>{folder.file(kSettingsFile)});
        ASSERT_TRUE(held->holds());
        PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
        EXPECT_FALSE(core.settings.dnd);
        const auto startPhone = [&] {
            core.start(test::peerAccount("alice"));
            return host.pumpUntil([&] { return test::sipPortOf(core) != 0; });
        };
        PhoneSettings expected = onDisk;
        if (c.changedBefore) {
            core.setMicLevel(30);
            ASSERT_TRUE(startPhone());
            expected.micLevel = 30;
            expected.phoneOn = true;
        }
        for (int i = 0; i < 4; ++i) core.tick();
        EXPECT_FALSE(core.settings.dnd);
        held.reset();

        if (c.retryReads) {
            for (int i = 0; i < 4; ++i) core.tick();
            EXPECT_TRUE(core.settings.dnd);
            EXPECT_EQ(settingsText(core.settings), settingsText(expected));
            EXPECT_EQ(folder.read(kSettingsFile), settingsText(expected));
        }
        // A change after the release, saved as the options dialog saves it.
        core.settings.autoAnswer = true;
        EXPECT_TRUE(core.store.saveSettings(core.settings));
        expected.autoAnswer = true;
        if (!c.changedBefore) {
            ASSERT_TRUE(startPhone());
            expected.phoneOn = true;
        }
        EXPECT_EQ(settingsText(core.settings), settingsText(expected));
        EXPECT_EQ(folder.read(kSettingsFile), settingsText(expected));
        EXPECT_FALSE(core.store.unsaved(kSettingsFile));
        // The SIP log the file asks for is written from now on.
        qvsip::Logger::instance().write(qvsip::LogLevel::Info, "UA", "a line once the settings are read");
        EXPECT_NE(readFileBytes(core.sipLogPath()).value_or("").find("a line once the settings are read"),
                  std::string::npos);

        test::FarPhone bob("bob");
        ASSERT_TRUE(bob.started);
        const int out = bob.engine.makeCall(test::uriOf(core, "alice"));
        ASSERT_GT(out, 0);
        ASSERT_TRUE(host.pumpUntil([&] { return core.callLog.entries.size() == 1; }));
        ASSERT_TRUE(bob.reached(out, qvsip::CallState::Terminated));
        EXPECT_EQ(bob.events->lastOf(out).statusCode, 486);
        EXPECT_EQ(core.currentNotice(), "Do not disturb: rejected bob");
    }
    qvsip::Logger::instance().setEchoToStderr(true);
}

}  // namespace store_unreadable_test
} // namespace
} // namespace velphone
