#pragma once

#include "app/store/PhoneStore.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velphone {

// A book's contacts by whom their numbers name, each parsed once when the
// book changes, so naming a caller parses only the caller's address: the
// Recent tab names up to 200 callers against books of thousands on the
// window's thread. Finds the contact sameParty finds first.
// Thread: its owner's. Owner: ContactList, which rebuilds it whenever its
// contacts change; a place it gives is one of the contacts it was built from.
class ContactIndex {
public:
    void rebuild(const std::vector<Contact>& contacts);

    // The place of the first contact whose number names the party of this
    // address or number; nullopt when none does.
    std::optional<std::size_t> find(std::string_view address) const;

private:
    struct Stored {
        std::size_t place;
        std::string host; // empty: any host
    };
    // By user part, in book order.
    std::unordered_map<std::string, std::vector<Stored>> byUser_;
};

} // namespace velphone
