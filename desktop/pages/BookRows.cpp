#include "desktop/pages/BookRows.h"

#include "app/core/TimeText.h"
#include "app/platform/TextConversion.h"
#include "app/store/ContactList.h"

#include <algorithm>

namespace velphone {

namespace {

constexpr wchar_t kSeparator[] = L"  \u00B7  ";

int m(int n, int dpi) { return MulDiv(n, dpi, 96); }

template <class T, class Same>
std::optional<size_t> findNearest(const std::vector<T>& now, const T& shown, size_t row, Same same)
{
    if (row < now.size() && same(now[row], shown)) return row;
    // A new call goes in at the front and a delete closes the gap, so the
    // entry has moved by a few places: look outwards from its old place.
    for (size_t distance = 1; distance <= row + now.size(); ++distance) {
        if (row >= distance && row - distance < now.size() && same(now[row - distance], shown))
            return row - distance;
        if (row + distance < now.size() && same(now[row + distance], shown)) return row + distance;
    }
    return std::nullopt;
}

} // namespace

BookRow recentRow(const CallLogEntry& entry, const ContactList& contacts, const std::string& playing,
                  int64_t nowMilliseconds)
{
    BookRow row;
    switch (entry.kind) {
    case CallLogIncoming:
        row[0] = L"\u2199";
        break;
    case CallLogMissed:
        row[0] = L"\u2716";
        break;
    default:
        row[0] = L"\u2197";
        break;
    }
    std::string name = entry.name;
    if (name.empty()) name = contacts.nameFor(callBackTarget(entry));
    if (name.empty()) name = entry.number;
    row[1] = utf8ToWide(name);
    std::wstring details;
    if (name != entry.number) details = utf8ToWide(entry.number) + kSeparator;
    details += utf8ToWide(callTimeText(entry.startedAt, nowMilliseconds));
    if (entry.duration > 0) details += kSeparator + utf8ToWide(formatDuration(entry.duration));
    row[2] = details;
    if (!entry.recordingPath.empty()) row[3] = entry.recordingPath == playing ? L"\u25A0" : L"\u25B6";
    return row;
}

BookRow contactRow(const Contact& contact)
{
    BookRow row;
    std::wstring name = utf8ToWide(contact.name);
    // The first character, a surrogate pair counted as one.
    if (!name.empty()) {
        size_t length = (name.size() > 1 && name[0] >= 0xD800 && name[0] <= 0xDBFF) ? 2 : 1;
        row[0] = name.substr(0, length);
        // The system's case table, not the C locale's, so letters beyond ASCII rise too.
        if (length == 1) CharUpperBuffW(row[0].data(), 1);
    }
    row[1] = name;
    row[2] = utf8ToWide(contact.number);
    return row;
}

COLORREF bookCellColour(bool contactsTab, int column, int32_t kind)
{
    switch (column) {
    case 0:
        if (contactsTab) return RGB(92, 107, 192);
        if (kind == CallLogIncoming) return RGB(21, 101, 192);
        if (kind == CallLogMissed) return RGB(198, 40, 40);
        return RGB(46, 125, 50);
    case 1:
        return RGB(33, 33, 33);
    case 2:
        return RGB(97, 97, 97);
    default:
        return RGB(21, 101, 192);
    }
}

std::array<int, 4> bookColumnWidths(int listClientWidth, int dpi)
{
    int first = m(32, dpi), last = m(36, dpi);
    int base = std::max(m(80, dpi), listClientWidth - first - last);
    int name = base * 2 / 5;
    return {first, name, base - name, last};
}

uint32_t playbackMilliseconds(uint64_t fileSize)
{
    return uint32_t(std::min<uint64_t>(fileSize / 16, 21600000) + 300);
}

bool sameEntry(const CallLogEntry& a, const CallLogEntry& b)
{
    return a.number == b.number && a.name == b.name && a.kind == b.kind && a.startedAt == b.startedAt &&
           a.duration == b.duration && a.recordingPath == b.recordingPath && a.address == b.address;
}

bool sameContact(const Contact& a, const Contact& b) { return a.name == b.name && a.number == b.number; }

std::optional<size_t> findShown(const std::vector<CallLogEntry>& now, const CallLogEntry& shown, size_t row)
{
    return findNearest(now, shown, row, sameEntry);
}

std::optional<size_t> findShown(const std::vector<Contact>& now, const Contact& shown, size_t row)
{
    return findNearest(now, shown, row, sameContact);
}

} // namespace velphone
