#include "app/store/CallLog.h"

namespace velphone {

CallLog::CallLog(PhoneStore* phoneStore) : store(phoneStore) {
    entries = store->loadCallLog(&malformed);
}

bool CallLog::add(const CallLogEntry& entry) {
    entries.insert(entries.begin(), entry);
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    return store->saveCallLog(entries, malformed);
}

bool CallLog::clear() {
    entries.clear();
    malformed.clear();
    return store->saveCallLog(entries, malformed);
}

bool CallLog::erase(std::size_t index) {
    if (index >= entries.size()) return false;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    return store->saveCallLog(entries, malformed);
}

} // namespace velphone
