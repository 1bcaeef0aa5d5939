#include "app/store/ContactIndex.h"

#include "app/store/PartyAddress.h"

#include <utility>

namespace velphone {

void ContactIndex::rebuild(const std::vector<Contact>& contacts) {
    byUser_.clear();
    for (std::size_t place = 0; place < contacts.size(); ++place) {
        Party party = partyOf(contacts[place].number);
        // A number that names no user matches no caller.
        if (party.user.empty()) continue;
        byUser_[std::move(party.user)].push_back({place, std::move(party.host)});
    }
}

std::optional<std::size_t> ContactIndex::find(std::string_view address) const {
    const Party caller = partyOf(address);
    const auto found = byUser_.find(caller.user);
    if (found == byUser_.end()) return std::nullopt;
    for (const Stored& stored : found->second) {
        if (stored.host.empty() || stored.host == caller.host) return stored.place;
    }
    return std::nullopt;
}

} // namespace velphone
