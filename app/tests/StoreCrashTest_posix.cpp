#include "StoreTestSupport.h"

#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velphone {
namespace {
namespace store_crash_test_posix {

using storetest::StoreFolder;

std::vector<Contact> book(char tag, int count) {
    std::vector<Contact> contacts;
    for (int i = 0; i < count; ++i) {
        contacts.push_back({std::string(1, tag) + "-name-" + std::to_string(i), "sip:" + std::to_string(i) + "@h"});
    }
    return contacts;
}

std::string fileText(const std::vector<Contact>& contacts) {
    std::string text;
    for (const auto& c : contacts) text += c.name + "\t" + c.number + "\n";
    return text;
}

// A process killed in the middle of a save leaves the old file, complete,
// under the name. The file-size limit kills the saving child with SIGXFSZ
// exactly when its write crosses the limit.
TEST(StoreCrash, KilledWhileSavingLeavesTheOldFile) {
    StoreFolder folder;
    const auto a = book('a', 300);
    const auto b = book('b', 400);
    {
        PhoneStore store(folder.utf8());
        ASSERT_TRUE(store.saveContacts(a));
    }
    const std::string textA = fileText(a);
    const rlim_t newSize = fileText(b).size();
    for (const rlim_t limit : {rlim_t{1}, rlim_t{4096}, newSize / 2, newSize - 1}) {
        SCOPED_TRACE(limit);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit cap{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &cap);
            PhoneStore store(folder.utf8());
            store.saveContacts(b);
            ::_exit(0); // not reached: the write is cut short by the signal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished its save";
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        EXPECT_EQ(folder.read("contacts.txt"), textA);
    }
    // And once the limit is lifted the save goes through.
    PhoneStore store(folder.utf8());
    EXPECT_TRUE(store.saveContacts(b));
    EXPECT_EQ(folder.read("contacts.txt"), fileText(b));
}

TEST(StoreCrash, FullDiskLeavesTheOldFile) {
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ASSERT_TRUE(store.saveContacts(book('a', 10)));
    // Every write into /dev/full fails as on a full disk.
    ASSERT_EQ(::symlink("/dev/full", folder.file("contacts.txt.tmp").c_str()), 0);
    EXPECT_FALSE(store.saveContacts(book('b', 10)));
    EXPECT_EQ(folder.read("contacts.txt"), fileText(book('a', 10)));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST(StoreCrash, ReadOnlyFolderLeavesTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    StoreFolder folder;
    PhoneStore store(folder.utf8());
    ASSERT_TRUE(store.saveContacts(book('a', 10)));
    ASSERT_EQ(::chmod(folder.utf8().c_str(), 0555), 0);
    EXPECT_FALSE(store.saveContacts(book('b', 10)));
    ::chmod(folder.utf8().c_str(), 0755);
    EXPECT_EQ(folder.read("contacts.txt"), fileText(book('a', 10)));
}

}  // namespace store_crash_test_posix
} // namespace
} // namespace velphone
