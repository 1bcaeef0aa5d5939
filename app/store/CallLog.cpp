#include "app/store/CallLog.h"

namespace velphone {

CallLog::CallLog(PhoneStore* phoneStore) : store(phoneStore) {
    entries = store->loadCallLog(&malformed);
}

bool CallLog::save() {
    store->rejoinIfReadable(kCallLogFile, malformed, &PhoneStore::loadCallLog, [&](const auto& held) {
        // Only this run's calls are in the list, newer than any in the file.
        entries.insert(entries.end(), held.begin(), held.end());
        if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    });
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
