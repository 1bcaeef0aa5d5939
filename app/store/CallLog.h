#pragma once

#include "app/store/PhoneStore.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velphone {

// The recent calls, newest first, at most kMaxEntries; every change saves
// "calllog.txt" at once. While the file cannot be read the changes stay in
// memory; once it reads again, the calls of this run go before the ones it
// holds and saving goes on. A save that fails keeps the list in memory too,
// for the next save to write whole.
// Thread: the UI thread. Owner: PhoneCore; the store must outlive it.
class CallLog {
public:
    static constexpr std::size_t kMaxEntries = 200;

    // Loads the file.
    explicit CallLog(PhoneStore* store);

    // Each returns whether the file was saved.
    bool add(const CallLogEntry& entry); // at the front; the oldest beyond 200 go
    bool clear();                        // the recordings themselves stay
    bool erase(std::size_t index);       // an index beyond the list does nothing

    PhoneStore* store;
    std::vector<CallLogEntry> entries;
    // Lines of the file that are no entry, written back unchanged so that a
    // save never loses what it could not read. clear() drops them too.
    std::vector<std::string> malformed;

    // Writes the whole list again, as each change does; the owner calls it
    // while the store holds the file unsaved.
    bool save();
};

} // namespace velphone
