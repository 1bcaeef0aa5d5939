// Saving and loading the data files as the phone does after every change: a
// full call log of 200 entries and a phone book of 1000 contacts. A save
// includes flushing the file to the disk and the rename, so it shows what
// the disk costs; the "parse" rows show the text work alone. The Recent tab's
// names beside a big book show what naming a caller costs.

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/FileIo.h"
#include "app/store/PhoneStore.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace velphone;

class BenchFolder {
public:
    BenchFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("velmora-store-bench-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string utf8() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::vector<CallLogEntry> fullCallLog() {
    std::vector<CallLogEntry> entries;
    for (int i = 0; i < 200; ++i) {
        entries.push_back({"sip:+4930" + std::to_string(1000000 + i) + "@example.com", "Caller " + std::to_string(i),
                           i % 3, 1765700000000LL + i * 60000LL, i * 13,
                           i % 4 ? "" : "C:\\Users\\u\\Documents\\Velmora Phone\\Recordings\\call-" +
                                            std::to_string(i) + ".wav"});
    }
    return entries;
}

std::vector<Contact> bigBook() {
    std::vector<Contact> contacts;
    for (int i = 0; i < 1000; ++i) {
        contacts.push_back({"Contact " + std::to_string(i * 7919 % 1000), "sip:" + std::to_string(2000 + i) + "@pbx.example.com"});
    }
    return contacts;
}

void saveCallLog200(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    const auto entries = fullCallLog();
    for (auto _ : state) benchmark::DoNotOptimize(store.saveCallLog(entries));
}
BENCHMARK(saveCallLog200)->Unit(benchmark::kMicrosecond);

void loadCallLog200(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveCallLog(fullCallLog());
    for (auto _ : state) {
        auto entries = store.loadCallLog();
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(loadCallLog200)->Unit(benchmark::kMicrosecond);

void addToFullCallLog(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveCallLog(fullCallLog());
    CallLog log(&store);
    const CallLogEntry entry = fullCallLog().front();
    for (auto _ : state) benchmark::DoNotOptimize(log.add(entry));
}
BENCHMARK(addToFullCallLog)->Unit(benchmark::kMicrosecond);

void saveContacts1000(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    const auto contacts = bigBook();
    for (auto _ : state) benchmark::DoNotOptimize(store.saveContacts(contacts));
}
BENCHMARK(saveContacts1000)->Unit(benchmark::kMicrosecond);

void loadContacts1000(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveContacts(bigBook());
    for (auto _ : state) {
        auto contacts = store.loadContacts();
        benchmark::DoNotOptimize(contacts.data());
    }
}
BENCHMARK(loadContacts1000)->Unit(benchmark::kMicrosecond);

void putContactIn1000(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveContacts(bigBook());
    ContactList list(&store);
    for (auto _ : state) benchmark::DoNotOptimize(list.put({"Contact 500", "sip:9@h"}, 500));
}
BENCHMARK(putContactIn1000)->Unit(benchmark::kMicrosecond);

// A book of 5000 people as a phone book export writes them: numbers with
// their separators and SIP addresses.
std::vector<Contact> hugeBook() {
    std::vector<Contact> contacts;
    for (int i = 0; i < 5000; ++i) {
        const std::string n = std::to_string(1000000 + i);
        contacts.push_back({"Person " + n, i % 2 ? "+49 30 " + n.substr(0, 3) + " " + n.substr(3)
                                                 : "sip:person" + n + "@example.org"});
    }
    return contacts;
}

// The names the 200 rows of a full Recent tab show when none of the callers
// is in a book of 5000: each row asks the book for its caller.
void recentNames200Unknown5000Contacts(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveContacts(hugeBook());
    ContactList book(&store);
    std::vector<CallLogEntry> recent = fullCallLog();
    for (CallLogEntry& entry : recent) {
        entry.number = "sip:+49171" + entry.number.substr(9);
        entry.name.clear();
    }
    for (auto _ : state) {
        for (const CallLogEntry& entry : recent) benchmark::DoNotOptimize(book.nameFor(callBackTarget(entry)));
    }
}
BENCHMARK(recentNames200Unknown5000Contacts)->Unit(benchmark::kMillisecond);

void loadContactList5000(benchmark::State& state) {
    BenchFolder folder;
    PhoneStore store(folder.utf8());
    store.saveContacts(hugeBook());
    for (auto _ : state) {
        ContactList book(&store);
        benchmark::DoNotOptimize(book.contacts.data());
    }
}
BENCHMARK(loadContactList5000)->Unit(benchmark::kMillisecond);

} // namespace
