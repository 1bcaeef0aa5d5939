// A save of a data file that fails for a while: the list stays in memory
// marked unsaved, the person is told once, and it is written at the next
// change, on the tick or at Exit once the cause goes away, and told again; a
// cause that stays leaves the file as it was.

#include "CoreTestHost.h"
#include "SaveFaults.h"
#include "StoreTestSupport.h"

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velphone {
namespace {
namespace store_save_failure_test {

using storetest::FaultyFolder;
using storetest::SaveFault;
using storetest::StoreFolder;

// Two calls, two contacts and a microphone level of 30.
void fill(const StoreFolder& folder) {
    PhoneStore store(folder.utf8());
    ASSERT_TRUE(store.saveCallLog({CallLogEntry{"old2", "", CallLogOutgoing, 1'700'000'002'000, 0, "", ""},
                                   CallLogEntry{"old1", "", CallLogOutgoing, 1'700'000'001'000, 0, "", ""}}));
    ASSERT_TRUE(store.saveContacts({{"Ann", "1"}, {"Bob", "2"}}));
    PhoneSettings settings;
    settings.micLevel = 30;
    ASSERT_TRUE(store.saveSettings(settings));
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

struct ListCase {
    const char* file;
    const char* failedNotice;
    const char* savedNotice;
    // The n-th change of the list, made the way the phone makes it.
    std::function<void(PhoneCore&, int n)> change;
    // What a start finds in the file.
    std::function<std::string(PhoneStore&)> found;
    // What it finds after n changes.
    std::function<std::string(int n)> expected;
};

const ListCase kLists[] = {
    {kCallLogFile, "Cannot save the call log file: the phone keeps trying", "The call log file is saved now",
     [](PhoneCore& core, int n) {
         // A call that comes in and ends unanswered: logged, then "Call ended".
         const std::string caller = "c" + std::to_string(n);
         core.onEvent(test::engineEvent(SoftphoneEventIncomingCall, n, 0, 0, 0, 0, "sip:" + caller + "@host"));
         core.onEvent(test::engineEvent(SoftphoneEventCallState, n, line_state::kTerminated));
     },
     [](PhoneStore& store) {
         std::vector<std::string> numbers;
         for (const CallLogEntry& e : CallLog(&store).entries) numbers.push_back(e.number);
         return joined(numbers);
     },
     [](int n) {
         std::vector<std::string> numbers;
         for (int i = n; i >= 1; --i) numbers.push_back("c" + std::to_string(i));
         numbers.insert(numbers.end(), {"old2", "old1"});
         return joined(numbers);
     }},
    {kContactsFile, "Cannot save the contacts file: the phone keeps trying", "The contacts file is saved now",
     [](PhoneCore& core, int n) { core.contacts.put({"New" + std::to_string(n), std::to_string(100 + n)}, -1); },
     [](PhoneStore& store) {
         std::vector<std::string> names;
         for (const Contact& c : ContactList(&store).contacts) names.push_back(c.name);
         return joined(names);
     },
     [](int n) {
         std::vector<std::string> names = {"Ann", "Bob"};
         for (int i = 1; i <= n; ++i) names.push_back("New" + std::to_string(i));
         return joined(names);
     }},
    {kSettingsFile, "Cannot save the settings file: the phone keeps trying", "The settings file is saved now",
     [](PhoneCore& core, int n) { core.setMicLevel(10 + n); },
     [](PhoneStore& store) { return "micLevel " + std::to_string(store.loadSettings().micLevel); },
     [](int n) { return "micLevel " + std::to_string(n == 0 ? 30 : 10 + n); }},
};

// When the list is written again; Never: the cause stays to the end of the run.
enum class Retry { NextChange, Tick, Exit, Never };

const char* retryName(Retry retry) {
    switch (retry) {
    case Retry::NextChange: return "the next change";
    case Retry::Tick: return "the tick";
    case Retry::Exit: return "Exit";
    case Retry::Never: return "no time: the cause stays";
    }
    return "";
}

// The notices the person saw (other than the call's own) and what a start
// finds in the file while the cause stays and after the run.
struct Outcome {
    std::vector<std::string> seen;
    std::string foundDuringFault;
    std::string foundAfterRestart;
};

// The cause comes while the phone runs, then goes again unless the retry is
// Never.
Outcome failThenRecover(const StoreFolder& folder, SaveFault fault, const ListCase& list, Retry retry) {
    Outcome outcome;
    FaultyFolder faulty(fault, folder.utf8());
    EXPECT_TRUE(faulty.ready());
    fill(folder);
    {
        test::TestHost host;
        test::ManualClock clock;
        PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
        core.setClock(clock.function());
        std::string lastShown;
        const auto look = [&] {
            host.pump();
            const std::string shown = core.currentNotice();
            if (shown != lastShown && !shown.empty() && shown != "Call ended") outcome.seen.push_back(shown);
            lastShown = shown;
        };
        EXPECT_TRUE(faulty.cause(list.file));
        list.change(core, 1);
        look();
        // While the cause stays, a further change and the tries of the tick
        // fail without another word.
        clock.now += 5000;
        look();
        list.change(core, 2);
        look();
        for (int i = 0; i < 8; ++i) {
            core.tick();
            look();
        }
        PhoneStore meanwhile(folder.utf8());
        outcome.foundDuringFault = list.found(meanwhile);

        if (retry != Retry::Never) faulty.remove();
        clock.now += 5000;
        look();
        switch (retry) {
        case Retry::NextChange:
            list.change(core, 3);
            break;
        case Retry::Tick:
            for (int i = 0; i < 4; ++i) core.tick();
            break;
        case Retry::Exit:
        case Retry::Never:
            core.exit();
            break;
        }
        look();
    }
    PhoneStore restarted(folder.utf8());
    outcome.foundAfterRestart = list.found(restarted);
    return outcome;
}

TEST(StoreSaveFailure, AListWhoseSaveFailedIsSavedOnceTheCauseGoesAwayAndThePersonIsToldBoth) {
    for (const SaveFault fault : storetest::causableSaveFaults()) {
        for (const ListCase& list : kLists) {
            for (const Retry retry : {Retry::NextChange, Retry::Tick, Retry::Exit, Retry::Never}) {
                SCOPED_TRACE(std::string(list.file) + " with " + storetest::saveFaultName(fault) + ", saved at " +
                             retryName(retry));
                StoreFolder folder;
                Outcome outcome;
                const bool ran = storetest::runWhereSavesCanFail(
                    [&] { outcome = failThenRecover(folder, fault, list, retry); });
                if (!ran) GTEST_SKIP() << "this system lets no test mount a file system";
                if (retry == Retry::Never) {
                    // Exit saves the settings too, into the same full disk or
                    // read-only folder.
                    std::vector<std::string> told = {list.failedNotice};
                    if (fault != SaveFault::MoveRefused && list.file != std::string(kSettingsFile))
                        told.push_back(kLists[2].failedNotice);
                    EXPECT_EQ(outcome.seen, told);
                    EXPECT_EQ(outcome.foundAfterRestart, list.expected(0));
                } else {
                    EXPECT_EQ(outcome.seen, (std::vector<std::string>{list.failedNotice, list.savedNotice}));
                    EXPECT_EQ(outcome.foundAfterRestart, list.expected(retry == Retry::NextChange ? 3 : 2));
                }
                EXPECT_EQ(outcome.foundDuringFault, list.expected(0));
            }
        }
    }
}

// The account is not written again by itself, so a person whose account
// could not be saved must be told so, also when the settings saved with it
// fail for the same cause and are told of too.
TEST(StoreSaveFailure, AnAccountThatCouldNotBeSavedIsToldAlsoWhenTheSettingsFailWithIt) {
    for (const SaveFault fault : storetest::causableSaveFaults()) {
        SCOPED_TRACE(storetest::saveFaultName(fault));
        StoreFolder folder;
        std::string shown;
        std::string stored;
        const bool ran = storetest::runWhereSavesCanFail([&] {
            FaultyFolder faulty(fault, folder.utf8());
            EXPECT_TRUE(faulty.ready());
            fill(folder);
            Account before;
            before.user = "old";
            ASSERT_EQ(PhoneStore(folder.utf8()).saveAccount(before), SaveResult::Saved);
            {
                test::TestHost host;
                PhoneCore core(host, folder.utf8(), softphoneCreateVirtual);
                EXPECT_TRUE(faulty.cause(kAccountFile));
                Account account;
                account.user = "new";
                core.start(account);
                host.pump();
                shown = core.currentNotice();
                core.exit();
            }
            stored = PhoneStore(folder.utf8()).loadAccount().user;
        });
        if (!ran) GTEST_SKIP() << "this system lets no test mount a file system";
        EXPECT_EQ(shown, "Cannot save the account");
        EXPECT_EQ(stored, "old");
    }
}

}  // namespace store_save_failure_test
} // namespace
} // namespace velphone
