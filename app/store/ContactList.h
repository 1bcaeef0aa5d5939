#pragma once

#include "app/store/ContactIndex.h"
#include "app/store/PhoneStore.h"

#include <cstddef>
#include <string>
#include <vector>

namespace velphone {

// The phone book in display order (by name, ASCII letters without case, equal
// names in their previous order); every change saves "contacts.txt" at once.
// While the file cannot be read the changes stay in memory; once it reads
// again, its contacts join the ones of this run and saving goes on. A save
// that fails keeps the list in memory too, for the next save to write whole.
// Thread: the UI thread. Owner: PhoneCore; the store must outlive it.
class ContactList {
public:
    // Loads the file.
    explicit ContactList(PhoneStore* store);

    // The name of the first contact that names the party of this address or
    // number (sameParty); else empty. Looked up in an index that the load,
    // put, erase and save make again: code that changes `contacts` itself
    // calls save() before asking.
    std::string nameFor(const std::string& address) const;
    // With an index inside the list the contact there is replaced; otherwise
    // (e.g. -1) the contact is added. Returns whether the file was saved.
    bool put(const Contact& contact, int index);
    bool erase(std::size_t index); // an index beyond the list does nothing

    PhoneStore* store;
    std::vector<Contact> contacts;
    // Lines of the file that are no contact, written back unchanged.
    std::vector<std::string> malformed;

    // Writes the whole list again, as each change does; the owner calls it
    // while the store holds the file unsaved.
    bool save();

private:
    ContactIndex index_;
};

} // namespace velphone
