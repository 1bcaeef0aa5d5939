#include "StoreTestSupport.h"

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

namespace velphone {
namespace {
namespace store_files_test {

using storetest::StoreFolder;

Account sampleAccount() {
    Account a;
    a.user = "alice";
    a.password = "se\\cr\tet\n";
    a.domain = "example.com:5070";
    a.authUser = "alice-auth";
    a.proxy = "proxy.example.com";
    a.stun = "stun.example.com:3478";
    a.transport = "tcp";
    a.voicemail = "*97";
    return a;
}

// Reversible stand-ins for the platform's protection.
std::string fakeProtect(const std::string& text) { return "dpapi:" + std::string(text.rbegin(), text.rend()); }
std::string fakeUnprotect(const std::string& stored) {
    if (!stored.starts_with("dpapi:")) return stored;
    const std::string body = stored.substr(6);
    if (body.starts_with("foreign")) return {}; // protected for someone else
    return std::string(body.rbegin(), body.rend());
}

TEST(StoreAccount, RoundTripsEveryField) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    EXPECT_EQ(store.saveAccount(sampleAccount()), SaveResult::Saved);
    EXPECT_TRUE(accountsEqual(store.loadAccount(), sampleAccount()));
    EXPECT_EQ(folder.read("account.txt"),
              "user=alice\npassword=se\\\\cr\\tet\\n\ndomain=example.com:5070\nauthUser=alice-auth\n"
              "proxy=proxy.example.com\nstun=stun.example.com:3478\ntransport=tcp\nvoicemail=*97\n");
    EXPECT_FALSE(folder.exists("account.txt.tmp"));
}

TEST(StoreAccount, MissingFileAndKeysGiveDefaults) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    EXPECT_TRUE(accountsEqual(store.loadAccount(), Account{}));
    EXPECT_EQ(store.loadAccount().transport, "auto");
    ASSERT_TRUE(folder.write("account.txt", "user=a=b\nuser=second\ndomain = x\ntransport=\n"));
    const Account a = store.loadAccount();
    EXPECT_EQ(a.user, "a=b");
    EXPECT_EQ(a.domain, "");
    EXPECT_EQ(a.transport, "");
}

TEST(StoreAccount, PasswordIsStoredThroughTheHooks) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    store.protect = fakeProtect;
    store.unprotect = fakeUnprotect;
    int calls = 0;
    store.protect = [&](const std::string& t) { ++calls; return fakeProtect(t); };
    ASSERT_EQ(store.saveAccount(sampleAccount()), SaveResult::Saved);
    EXPECT_NE(folder.read("account.txt").find("password=dpapi:"), std::string::npos);
    EXPECT_EQ(folder.read("account.txt").find("se\\\\cr"), std::string::npos);
    EXPECT_EQ(store.loadAccount().password, sampleAccount().password);

    // An empty password never reaches the hooks.
    Account empty = sampleAccount();
    empty.password.clear();
    calls = 0;
    ASSERT_EQ(store.saveAccount(empty), SaveResult::Saved);
    EXPECT_EQ(calls, 0);
    EXPECT_NE(folder.read("account.txt").find("password=\n"), std::string::npos);
    EXPECT_EQ(store.loadAccount().password, "");
}

TEST(StoreAccount, FailedProtectionKeepsTheStoredPassword) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    store.protect = fakeProtect;
    store.unprotect = fakeUnprotect;
    ASSERT_EQ(store.saveAccount(sampleAccount()), SaveResult::Saved);
    const std::string before = folder.read("account.txt");

    store.protect = [](const std::string&) { return std::string(); };
    Account changed = sampleAccount();
    changed.password = "new-secret";
    changed.domain = "other.example.com";
    EXPECT_EQ(store.saveAccount(changed), SaveResult::PasswordKept);
    EXPECT_STRNE(saveNotice(SaveResult::PasswordKept), "");
    const std::string after = folder.read("account.txt");
    EXPECT_EQ(after.find("new-secret"), std::string::npos);
    EXPECT_NE(after.find("domain=other.example.com"), std::string::npos);
    // The password line is the one the file held before.
    const auto passwordLine = [](const std::string& text) {
        const auto at = text.find("password=");
        return text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(passwordLine(after), passwordLine(before));
    EXPECT_EQ(store.loadAccount().password, sampleAccount().password);
}

TEST(StoreAccount, UndecodablePasswordSurvivesASave) {
    StoreFolder folder;
    ASSERT_TRUE(folder.write("account.txt", "user=alice\npassword=dpapi:foreignBLOB==\ndomain=old\n"));
    PhoneStore store(folder.utf8());
    store.protect = fakeProtect;
    store.unprotect = fakeUnprotect;
    Account a = store.loadAccount();
    EXPECT_EQ(a.password, "");
    a.domain = "new.example.com";
    ASSERT_EQ(store.saveAccount(a), SaveResult::Saved);
    EXPECT_NE(folder.read("account.txt").find("password=dpapi:foreignBLOB==\n"), std::string::npos);
    EXPECT_NE(folder.read("account.txt").find("domain=new.example.com\n"), std::string::npos);

    // A password the user types replaces it.
    a.password = "typed";
    ASSERT_EQ(store.saveAccount(a), SaveResult::Saved);
    EXPECT_EQ(store.loadAccount().password, "typed");
    // Clearing a password that could be opened clears it.
    a.password.clear();
    ASSERT_EQ(store.saveAccount(a), SaveResult::Saved);
    EXPECT_NE(folder.read("account.txt").find("password=\n"), std::string::npos);
}

TEST(StoreSettings, RoundTripAndDefaults) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    const PhoneSettings defaults = store.loadSettings();
    EXPECT_FALSE(defaults.autoAnswer);
    EXPECT_EQ(defaults.micLevel, 50);
    EXPECT_TRUE(defaults.closeToTray);
    EXPECT_FALSE(defaults.phoneOn);

    PhoneSettings s;
    s.logToFile = true;
    s.phoneOn = true;
    ASSERT_TRUE(store.saveSettings(s));
    EXPECT_EQ(folder.read("settings.txt"),
              "autoAnswer=0\ndnd=0\nlogToFile=1\nmicLevel=50\nlastDialed=\nphoneOn=1\ncloseToTray=1\n");

    s = {true, true, false, 73, "sip:bob@host\tx", false, false};
    ASSERT_TRUE(store.saveSettings(s));
    const PhoneSettings r = store.loadSettings();
    EXPECT_TRUE(r.autoAnswer);
    EXPECT_TRUE(r.dnd);
    EXPECT_FALSE(r.logToFile);
    EXPECT_EQ(r.micLevel, 73);
    EXPECT_EQ(r.lastDialed, "sip:bob@host\tx");
    EXPECT_FALSE(r.phoneOn);
    EXPECT_FALSE(r.closeToTray);
}

struct MicCase {
    const char* line;
    int32_t level;
};

TEST(StoreSettings, MicLevelIsReadLenientlyAndClamped) {
    const MicCase cases[] = {{"micLevel=abc", 50}, {"micLevel=250", 100}, {"micLevel=-3", 0},
                             {"micLevel= 42x", 42}, {"micLevel=99999999999", 50}, {"", 50}};
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(folder.write("settings.txt", std::string(c.line) + "\nautoAnswer=TRUE\n"));
        EXPECT_EQ(store.loadSettings().micLevel, c.level);
        EXPECT_FALSE(store.loadSettings().autoAnswer);
    }
}

TEST(StoreFiles, ReadsCrLfAndSkipsAByteOrderMark) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ASSERT_TRUE(folder.write("account.txt", "\xEF\xBB\xBFuser=alice\r\n\r\ndomain=host\r\nproxy=p\r\r\n"));
    const Account a = store.loadAccount();
    EXPECT_EQ(a.user, "alice");
    EXPECT_EQ(a.domain, "host");
    EXPECT_EQ(a.proxy, "p\r"); // only one CR is a line end
    EXPECT_EQ(store.readLines("account.txt"), (std::vector<std::string>{"user=alice", "domain=host", "proxy=p\r"}));
    ASSERT_TRUE(folder.write("x.txt", "last line without LF"));
    EXPECT_EQ(store.readLines("x.txt"), std::vector<std::string>{"last line without LF"});
    EXPECT_TRUE(store.readLines("missing.txt").empty());
}

CallLogEntry entry(int i) {
    return CallLogEntry{"10" + std::to_string(i), i % 2 ? "Name\t" + std::to_string(i) : "", i % 3,
                        1700000000000LL + i, i * 7, i % 5 ? "" : "C:\\rec\\" + std::to_string(i) + ".wav",
                        i % 4 ? "sip:10" + std::to_string(i) + "@example.org" : ""};
}

bool sameEntry(const CallLogEntry& a, const CallLogEntry& b) {
    return a.number == b.number && a.name == b.name && a.kind == b.kind && a.startedAt == b.startedAt &&
           a.duration == b.duration && a.recordingPath == b.recordingPath && a.address == b.address;
}

TEST(StoreCallLog, KeepsTheNewest200) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    {
        CallLog log(&store);
        for (int i = 0; i < 201; ++i) ASSERT_TRUE(log.add(entry(i)));
        ASSERT_EQ(log.entries.size(), 200u);
        EXPECT_TRUE(sameEntry(log.entries.front(), entry(200)));
        EXPECT_TRUE(sameEntry(log.entries.back(), entry(1)));
    }
    CallLog reloaded(&store);
    ASSERT_EQ(reloaded.entries.size(), 200u);
    for (std::size_t i = 0; i < 200; ++i) EXPECT_TRUE(sameEntry(reloaded.entries[i], entry(200 - int(i))));
    EXPECT_FALSE(reloaded.erase(200));
    EXPECT_TRUE(reloaded.erase(0));
    EXPECT_TRUE(sameEntry(CallLog(&store).entries.front(), entry(199)));
    EXPECT_TRUE(reloaded.clear());
    EXPECT_TRUE(CallLog(&store).entries.empty());
    EXPECT_EQ(folder.read("calllog.txt"), "");
}

TEST(StoreCallLog, MalformedLinesAreKeptAndWrittenBack) {
    StoreFolder folder;
    const std::string good = "200\tBob\t1\t1700000000000\t65\t\n";
    const std::string fiveFields = "201\tx\t1\t1700000000000\t5";
    const std::string badStart = "202\tx\t1\tx\t5\t";
    ASSERT_TRUE(folder.write("calllog.txt", fiveFields + "\r\n" + good + badStart + "\n"));
    PhoneStore store(folder.utf8());
    CallLog log(&store);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].number, "200");
    EXPECT_EQ(log.entries[0].duration, 65);
    EXPECT_EQ(log.malformed, (std::vector<std::string>{fiveFields, badStart}));

    ASSERT_TRUE(log.add(entry(3)));
    const std::vector<std::string> lines = store.readLines("calllog.txt");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], fiveFields);
    EXPECT_EQ(lines[3], badStart);
    EXPECT_EQ(CallLog(&store).entries.size(), 2u);
    // The seventh field is the address; fields after it are ignored.
    ASSERT_TRUE(folder.write("calllog.txt", "7\t\t2\t5\t0\t\tsip:7@h\textra\n"));
    ASSERT_EQ(CallLog(&store).entries.size(), 1u);
    EXPECT_EQ(CallLog(&store).entries[0].address, "sip:7@h");
}

TEST(StoreCallLog, KeepsTheAddressBesideTheSixFieldsEarlierFilesHold) {
    StoreFolder folder;
    // As written before the address was kept: six fields, called back by number.
    ASSERT_TRUE(folder.write("calllog.txt", "200\tBob\t2\t1700000000000\t0\t\n"));
    PhoneStore store(folder.utf8());
    CallLog log(&store);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].address, "");
    EXPECT_EQ(callBackTarget(log.entries[0]), "200");

    CallLogEntry called{"bob", "", CallLogIncoming, 1700000001000, 3, "", "sip:bob@example.org:5070"};
    ASSERT_TRUE(log.add(called));
    const std::vector<std::string> lines = store.readLines("calllog.txt");
    ASSERT_EQ(lines.size(), 2u);
    // The six fields an earlier reader takes come first, unchanged; an entry
    // without an address is written as before.
    EXPECT_EQ(lines[0], "bob\t\t1\t1700000001000\t3\t\tsip:bob@example.org:5070");
    EXPECT_EQ(lines[1], "200\tBob\t2\t1700000000000\t0\t");
    CallLog reloaded(&store);
    ASSERT_EQ(reloaded.entries.size(), 2u);
    EXPECT_EQ(reloaded.entries[0].number, "bob");
    EXPECT_EQ(callBackTarget(reloaded.entries[0]), "sip:bob@example.org:5070");
    EXPECT_EQ(callBackTarget(reloaded.entries[1]), "200");
}

TEST(StoreContacts, SortedByNameWithoutCaseAndStable) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ContactList list(&store);
    ASSERT_TRUE(list.put({"zeta", "1"}, -1));
    ASSERT_TRUE(list.put({"Alpha", "2"}, -1));
    ASSERT_TRUE(list.put({"alpha", "3"}, -1));
    ASSERT_TRUE(list.put({"al", "4"}, -1));
    ASSERT_TRUE(list.put({"\xC3\x84rger", "5"}, -1)); // non-ASCII sorts by byte after ASCII
    std::vector<std::string> names;
    for (const auto& c : list.contacts) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"al", "Alpha", "alpha", "zeta", "\xC3\x84rger"}));

    ASSERT_TRUE(list.put({"Beta\ttab", "sip:b@h"}, 3)); // replaces zeta
    ContactList reloaded(&store);
    names.clear();
    for (const auto& c : reloaded.contacts) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"al", "Alpha", "alpha", "Beta\ttab", "\xC3\x84rger"}));
    EXPECT_EQ(reloaded.nameFor("sip:b@h"), "Beta\ttab");
    EXPECT_EQ(reloaded.nameFor("1"), "");
    EXPECT_FALSE(reloaded.erase(5));
    EXPECT_TRUE(reloaded.erase(0));
    EXPECT_EQ(ContactList(&store).contacts.size(), 4u);
}

TEST(StoreContacts, MalformedLinesAreKept) {
    StoreFolder folder;
    ASSERT_TRUE(folder.write("contacts.txt", "lonely name\nBob\t200\textra\n"));
    PhoneStore store(folder.utf8());
    ContactList list(&store);
    ASSERT_EQ(list.contacts.size(), 1u);
    EXPECT_EQ(list.contacts[0].number, "200");
    ASSERT_TRUE(list.put({"Carol", "300"}, -1));
    EXPECT_EQ(folder.read("contacts.txt"), "Bob\t200\nCarol\t300\nlonely name\n");
}

TEST(StoreFiles, FailedWritesLeaveTheOldFile) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    PhoneSettings defaults;
    ASSERT_TRUE(store.saveSettings(defaults));
    const std::string before = folder.read("settings.txt");
    PhoneSettings changed;
    changed.micLevel = 10;

    // The temporary file cannot be created.
    std::filesystem::create_directory(folder.path() / "settings.txt.tmp");
    EXPECT_FALSE(store.saveSettings(changed));
    EXPECT_EQ(folder.read("settings.txt"), before);
    std::filesystem::remove(folder.path() / "settings.txt.tmp");

    // The move over the target fails.
    std::filesystem::create_directory(folder.path() / "contacts.txt");
    ContactList contacts(&store);
    EXPECT_FALSE(contacts.put({"a", "1"}, -1));
    EXPECT_FALSE(folder.exists("contacts.txt.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "contacts.txt"));

    // A store without a folder writes nothing anywhere.
    PhoneStore nowhere("");
    EXPECT_FALSE(nowhere.saveSettings(changed));
    EXPECT_EQ(nowhere.saveAccount(sampleAccount()), SaveResult::Failed);
    EXPECT_TRUE(nowhere.readLines("settings.txt").empty());
    EXPECT_EQ(store.loadSettings().micLevel, 50);
}

TEST(StoreFiles, CreatesTheFolderWithItsParents) {
    StoreFolder folder;
    const std::string nested = joinPath(joinPath(folder.utf8(), "a"), "Velmora Phone");
    PhoneStore store(nested);
    PhoneSettings defaults;
    EXPECT_TRUE(store.saveSettings(defaults));
    EXPECT_TRUE(fileSize(joinPath(nested, "settings.txt")).has_value());
}

}  // namespace store_files_test
} // namespace
} // namespace velphone
