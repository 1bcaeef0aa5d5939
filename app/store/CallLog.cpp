#include "app/store/CallLog.h"

namespace velphone {

CallLog::CallLog(PhoneStore* phoneStore) : store(phoneStore) {
    entries = store->loadCallLog(&malformed);
}

bool CallLog::save() {
    if (store->unreadable(kCallLogFile)) {
        std::vector<std::string> heldMalformed;
        std::vector<CallLogEntry> held = store->loadCallLog(&heldMalformed);
        if (!store->unreadable(kCallLogFile)) {
            // The list started empty in place of the file, so it holds only
            // this run's calls, which are newer than any in the file.
            entries.insert(entries.end(), held.begin(), held.end());
            if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
            malformed.insert(malformed.end(), heldMalformed.begin(), heldMalformed.end());
        }
    }
    return store->saveCallLog(entries, malformed);
}

bool CallLog::add(const CallLogEntry& entry) {
    entries.insert(entries.begin(), entry);
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    return save();
}

bool CallLog::clear() {
    entries.clear();
    malformed.clear();
    return save();
}

bool CallLog::erase(std::size_t index) {
    if (index >= entries.size()) return false;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    return save();
}

} // namespace velphone
