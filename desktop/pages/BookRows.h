#pragma once
// The book page's rules that need no window: row texts, colours, column
// widths, and finding the entry a row showed after the list has changed.
#include "app/store/PhoneStore.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velphone {

class ContactList;

using BookRow = std::array<std::wstring, 4>;

// One recent call's four cells; `playing` is the path of the recording being
// played (empty: none).
BookRow recentRow(const CallLogEntry& entry, const ContactList& contacts, const std::string& playing,
                  int64_t nowMilliseconds);
BookRow contactRow(const Contact& contact);

// Text colour of a cell.
COLORREF bookCellColour(bool contactsTab, int column, int32_t kind);

// Widths of the four columns for a list client width.
std::array<int, 4> bookColumnWidths(int listClientWidth, int dpi);

// Timer 3's period for a recording of this size: 16 bytes a millisecond
// (8000 Hz, 16 bit, mono), at most 6 hours, plus 300 ms.
uint32_t playbackMilliseconds(uint64_t fileSize);

bool sameEntry(const CallLogEntry& a, const CallLogEntry& b);
bool sameContact(const Contact& a, const Contact& b);

// Where the entry shown at `row` now sits in `now`: the same index while it
// still holds it, else the nearest equal entry; nullopt when it is gone.
std::optional<size_t> findShown(const std::vector<CallLogEntry>& now, const CallLogEntry& shown, size_t row);
std::optional<size_t> findShown(const std::vector<Contact>& now, const Contact& shown, size_t row);

} // namespace velphone
