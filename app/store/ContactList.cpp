#include "app/store/ContactList.h"

#include <algorithm>
#include <optional>

namespace velphone {

namespace {

unsigned char foldAscii(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Byte order of the names with ASCII letters lowered; a prefix comes first.
bool nameBefore(const Contact& a, const Contact& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return foldAscii(x) < foldAscii(y); });
}

} // namespace

ContactList::ContactList(PhoneStore* phoneStore) : store(phoneStore) {
    contacts = store->loadContacts(&malformed);
    index_.rebuild(contacts);
}

std::string ContactList::nameFor(const std::string& address) const {
    const std::optional<std::size_t> place = index_.find(address);
    return place && *place < contacts.size() ? contacts[*place].name : std::string();
}

bool ContactList::save() {
    store->rejoinIfReadable(kContactsFile, malformed, &PhoneStore::loadContacts, [&](const auto& held) {
        contacts.insert(contacts.begin(), held.begin(), held.end());
        std::stable_sort(contacts.begin(), contacts.end(), nameBefore);
    });
    index_.rebuild(contacts);
    return store->saveContacts(contacts, malformed);
}

bool ContactList::put(const Contact& contact, int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < contacts.size()) {
        contacts.erase(contacts.begin() + index);
    }
    contacts.push_back(contact);
    std::stable_sort(contacts.begin(), contacts.end(), nameBefore);
    return save();
}

bool ContactList::erase(std::size_t index) {
    if (index >= contacts.size()) return false;
    contacts.erase(contacts.begin() + static_cast<std::ptrdiff_t>(index));
    return save();
}

} // namespace velphone
