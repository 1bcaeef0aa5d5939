/*
 * Keeps the account, settings, call log and contacts as text files of lines in one folder. The
 * loaders go through readLines, which notes a file that exists but cannot be read or decoded, and
 * the savers go through writeLines, which refuses to overwrite such a file until a later read
 * succeeds. Sets of file names remember what is unreadable, unsaved or already reported, so the
 * callbacks fire on a change of state and not on every attempt. Lines that cannot be parsed are
 * handed to the caller, who passes them back when saving so that they survive.
 */
#include "app/store/PhoneStore.h"

#include "app/store/FileIo.h"
#include "app/store/StoreText.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velphone {

namespace {

// A missing key and an empty value look the same to the caller; loadAccount looks up the transport
// itself because it needs the difference.
std::string valueOf(const KeyValues& values, std::string_view key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Takes six fields, or seven when the entry has an address. The line itself is left intact, so
// loadCallLog can still keep it as malformed when this returns nothing.
std::optional<CallLogEntry> parseCallLogLine(const std::string& line) {
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() < 6) return std::nullopt;
    // The kind and the duration are limited to 32 bits here so that the casts below cannot change
    // them: a duration of 2147483648 makes the line malformed instead of turning negative.
    constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    const auto kind = parseDecimal(fields[2], kIntMin, kIntMax);
    const auto startedAt =
        parseDecimal(fields[3], std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    const auto duration = parseDecimal(fields[4], kIntMin, kIntMax);
    if (!kind || !startedAt || !duration) return std::nullopt;
    CallLogEntry entry;
    entry.number = std::move(fields[0]);
    entry.name = std::move(fields[1]);
    entry.kind = static_cast<int32_t>(*kind);
    entry.startedAt = *startedAt;
    entry.duration = static_cast<int32_t>(*duration);
    entry.recordingPath = std::move(fields[5]);
    if (fields.size() > 6) entry.address = std::move(fields[6]);
    return entry;
}

// Calls visit(member, bit) for each member of PhoneSettings, a bit of its own
// for each.
template <class Visit>
void eachSetting(Visit visit) {
    uint32_t bit = 1;
    const auto one = [&](auto member) {
        visit(member, bit);
        bit <<= 1;
    };
    // The order fixes the bits: autoAnswer is 1, dnd 2, logToFile 4, micLevel 8 and so on. A
    // setting left out here would lose its unsaved change in rejoinSettings, which takes the
    // file's value for whatever has no bit set.
    one(&PhoneSettings::autoAnswer);
    one(&PhoneSettings::dnd);
    one(&PhoneSettings::logToFile);
    one(&PhoneSettings::micLevel);
    one(&PhoneSettings::lastDialed);
    one(&PhoneSettings::phoneOn);
    one(&PhoneSettings::closeToTray);
}

// A line that holds a NUL was damaged: it is no entry of a list.
bool damaged(const std::string& line) {
    return line.find('\0') != std::string::npos;
}

} // namespace

// A field left out of this comparison would let accounts that differ only in it pass as equal.
bool accountsEqual(const Account& a, const Account& b) {
    return a.user == b.user && a.password == b.password && a.domain == b.domain &&
           a.authUser == b.authUser && a.proxy == b.proxy && a.stun == b.stun &&
           a.transport == b.transport && a.voicemail == b.voicemail;
}

// The reference points into the entry, so it is valid only as long as the entry is.
const std::string& callBackTarget(const CallLogEntry& entry) {
    return entry.address.empty() ? entry.number : entry.address;
}

const char* saveNotice(SaveResult result) {
    switch (result) {
    case SaveResult::Saved: return "";
    case SaveResult::Failed: return "Cannot save the account";
    case SaveResult::PasswordKept: return "Cannot protect the password: the stored one was kept";
    }
    return "";
}

const char* unreadableNotice(const std::string& name) {
    if (name == kAccountFile) return "Cannot read the account file: changes are not saved to it";
    if (name == kSettingsFile) return "Cannot read the settings file: changes are not saved to it";
    if (name == kCallLogFile) return "Cannot read the call log file: changes are not saved to it";
    if (name == kContactsFile) return "Cannot read the contacts file: changes are not saved to it";
    return "Cannot read a data file: changes are not saved to it";
}

// One name gets its own sentence from the overload above, several share one, and none gives an
// empty text.
std::string unreadableNotice(const std::vector<std::string>& names) {
    if (names.size() == 1) return unreadableNotice(names.front());
    std::string files;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const char* what = name == kAccountFile    ? "account"
                           : name == kSettingsFile ? "settings"
                           : name == kCallLogFile  ? "call log"
                           : name == kContactsFile ? "contacts"
                                                   : "data";
        // The last name is joined with "and", earlier ones with commas: three names give "account,
        // settings and contacts".
        if (i > 0) files += i + 1 == names.size() ? " and " : ", ";
        files += what;
    }
    return names.empty() ? std::string() : "Cannot read the " + files + " files: changes are not saved to them";
}

// The account file has no sentence of its own here or in savedNotice and gets the general one.
const char* unsavedNotice(const std::string& name) {
    if (name == kSettingsFile) return "Cannot save the settings file: the phone keeps trying";
    if (name == kCallLogFile) return "Cannot save the call log file: the phone keeps trying";
    if (name == kContactsFile) return "Cannot save the contacts file: the phone keeps trying";
    return "Cannot save a data file: the phone keeps trying";
}

const char* savedNotice(const std::string& name) {
    if (name == kSettingsFile) return "The settings file is saved now";
    if (name == kCallLogFile) return "The call log file is saved now";
    if (name == kContactsFile) return "The contacts file is saved now";
    return "The data file is saved now";
}

// A folder that cannot be created is not reported here; it shows later as failed saves. An empty
// path means a store that reads nothing and saves nothing.
PhoneStore::PhoneStore(std::string folderPath) : folder(std::move(folderPath)) {
    if (!folder.empty()) createFolders(folder);
}

std::string PhoneStore::pathOf(const std::string& name) const {
    return joinPath(folder, name);
}

// Returns the lines that are not empty, without their line ends. A missing file gives no lines and
// counts as readable, so a first save may create it; an unreadable one also gives no lines but is
// marked, which blocks writeLines.
std::vector<std::string> PhoneStore::readLines(const char* name, NulBytes nuls) {
    std::vector<std::string> lines;
    if (folder.empty()) return lines;
    std::string bytes;
    const ReadResult read = readFile(pathOf(name), bytes);
    if (read == ReadResult::Unreadable || (read == ReadResult::Read && !decodeFileText(bytes, nuls))) {
        unreadable_.insert(name);
        return lines;
    }
    // A good read lifts the block on writing, and a later failure to read will be reported anew.
    // The unsaved mark stays until a write succeeds.
    unreadable_.erase(name);
    refusalTold_.erase(name);
    const std::string_view text = bytes;
    // One more than the line feeds, for a last line that lacks one.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Files with Windows line ends read the same: "a\r\n\r\nb" gives "a" and "b", since the
        // middle line is empty once its carriage return is gone.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

bool PhoneStore::writeLines(const char* name, const std::vector<std::string>& lines) {
    // The caller may hold only defaults or an empty list because the read failed; writing those
    // would destroy what the file still contains.
    if (unreadable(name)) {
        // insert tells whether the name is new, so the refusal is reported once until the file has
        // been read again.
        if (refusalTold_.insert(name).second && unreadableRefused) unreadableRefused(name);
        unsaved_.insert(name);
        return false;
    }
    std::size_t size = 0;
    for (const std::string& line : lines) size += line.size() + 1;
    std::string bytes;
    bytes.reserve(size);
    for (const std::string& line : lines) {
        bytes += line;
        bytes.push_back('\n');
    }
    // Without a folder the path would name the root of the drive.
    const bool saved = !folder.empty() && replaceFileBytes(pathOf(name), bytes);
    if (saved) {
        // Reported only when an earlier write had failed or been refused; ordinary saves stay
        // silent.
        if (unsaved_.erase(name) != 0 && savedAgain) savedAgain(name);
    } else if (unsaved_.insert(name).second && saveFailed) {
        saveFailed(name);
    }
    return saved;
}

bool PhoneStore::unreadable(const std::string& name) const {
    return unreadable_.contains(name);
}

bool PhoneStore::unsaved(const std::string& name) const {
    return unsaved_.contains(name);
}

Account PhoneStore::loadAccount() {
    const KeyValues values = parseKeyValues(readLines(kAccountFile));
    Account account;
    account.user = valueOf(values, "user");
    account.password = valueOf(values, "password");
    account.domain = valueOf(values, "domain");
    account.authUser = valueOf(values, "authUser");
    account.proxy = valueOf(values, "proxy");
    account.stun = valueOf(values, "stun");
    const auto transport = values.find("transport");
    // Only a missing key means "auto"; a key stored with an empty value stays empty.
    account.transport = transport == values.end() ? "auto" : transport->second;
    account.voicemail = valueOf(values, "voicemail");
    if (!account.password.empty() && unprotect) account.password = unprotect(account.password);
    return account;
}

// A password that cannot be protected does not stop the other fields from being saved; the result
// then says that the stored password was kept.
SaveResult PhoneStore::saveAccount(const Account& account) {
    SaveResult result = SaveResult::Saved;
    std::string stored = account.password;
    if (!account.password.empty() && protect) {
        stored = protect(account.password);
        if (stored.empty()) {
            // Never the new password in the clear: the file keeps what it had.
            stored = valueOf(parseKeyValues(readLines(kAccountFile)), "password");
            result = SaveResult::PasswordKept;
        }
    } else if (account.password.empty() && unprotect) {
        // A password protected for another user or machine loads as empty;
        // saving the rest of the account must not throw it away.
        const std::string previous = valueOf(parseKeyValues(readLines(kAccountFile)), "password");
        // A stored password that can still be unprotected was loaded and then cleared by the
        // caller, so it is removed; only one that gives nothing back is kept.
        if (!previous.empty() && unprotect(previous).empty()) stored = previous;
    }
    const std::vector<std::string> lines = {
        keyValueLine("user", account.user),
        keyValueLine("password", stored),
        keyValueLine("domain", account.domain),
        keyValueLine("authUser", account.authUser),
        keyValueLine("proxy", account.proxy),
        keyValueLine("stun", account.stun),
        keyValueLine("transport", account.transport),
        keyValueLine("voicemail", account.voicemail),
    };
    if (!writeLines(kAccountFile, lines)) return SaveResult::Failed;
    return result;
}

PhoneSettings PhoneStore::loadSettings() {
    // Kept as the baseline against which rejoinSettings finds what has changed since.
    settingsLoaded_ = readSettings();
    settingsChanged_ = 0;
    return settingsLoaded_;
}

// Merges the settings in memory with a file that could not be read before, once it can be. Members
// changed since loading win, the others take the file's values. With micLevel loaded as 50 and now
// 80, and a file holding micLevel 30 and dnd on, the result is 80 with dnd on.
bool PhoneStore::rejoinSettings(PhoneSettings& settings) {
    if (!unreadable(kSettingsFile)) return false;
    eachSetting([&](auto member, uint32_t bit) {
        // Bits are only added, so a member seen changed on one attempt stays marked even if it is
        // back at its loaded value on the next.
        if (settings.*member != settingsLoaded_.*member) settingsChanged_ |= bit;
    });
    // Reads with readSettings, not loadSettings, which would reset the baseline and the change
    // bits before the merge could use them.
    return rejoinIfReadable(kSettingsFile, [&] { return readSettings(); }, [&](PhoneSettings held) {
        eachSetting([&](auto member, uint32_t bit) {
            if (settingsChanged_ & bit) held.*member = settings.*member;
        });
        settings = std::move(held);
        settingsLoaded_ = settings;
        settingsChanged_ = 0;
    });
}

PhoneSettings PhoneStore::readSettings() {
    const KeyValues values = parseKeyValues(readLines(kSettingsFile));
    const PhoneSettings defaults;
    PhoneSettings settings;
    settings.autoAnswer = lookupBool(values, "autoAnswer", defaults.autoAnswer);
    settings.dnd = lookupBool(values, "dnd", defaults.dnd);
    settings.logToFile = lookupBool(values, "logToFile", defaults.logToFile);
    const int32_t level = lookupInt(values, "micLevel", defaults.micLevel);
    // Values outside 0 to 100 are pulled to the nearer end: 150 becomes 100, -5 becomes 0.
    settings.micLevel = level < 0 ? 0 : level > 100 ? 100 : level;
    settings.lastDialed = valueOf(values, "lastDialed");
    settings.phoneOn = lookupBool(values, "phoneOn", defaults.phoneOn);
    settings.closeToTray = lookupBool(values, "closeToTray", defaults.closeToTray);
    return settings;
}

bool PhoneStore::saveSettings(PhoneSettings& settings) {
    // Must come before the write: only a successful read lifts the block on an unreadable file,
    // and the merge keeps the file's values for settings not changed here. It may alter the
    // caller's settings.
    rejoinSettings(settings);
    return writeLines(kSettingsFile, {
                                         keyValueLine("autoAnswer", settings.autoAnswer),
                                         keyValueLine("dnd", settings.dnd),
                                         keyValueLine("logToFile", settings.logToFile),
                                         keyValueLine("micLevel", int64_t{settings.micLevel}),
                                         keyValueLine("lastDialed", std::string_view(settings.lastDialed)),
                                         keyValueLine("phoneOn", settings.phoneOn),
                                         keyValueLine("closeToTray", settings.closeToTray),
                                     });
}

// Without a malformed list, lines that cannot be parsed are dropped, and a following save would
// remove them from the file.
std::vector<CallLogEntry> PhoneStore::loadCallLog(std::vector<std::string>* malformed) {
    std::vector<CallLogEntry> entries;
    // NUL bytes are kept so that damaged can recognise the lines that hold them; just those lines
    // are set aside, not the whole file.
    std::vector<std::string> lines = readLines(kCallLogFile, NulBytes::KeepInLines);
    entries.reserve(lines.size());
    for (std::string& line : lines) {
        if (auto entry = damaged(line) ? std::nullopt : parseCallLogLine(line)) {
            entries.push_back(std::move(*entry));
        } else if (malformed) {
            malformed->push_back(std::move(line));
        }
    }
    return entries;
}

// Expects the malformed lines that loadCallLog gave out. They are written back unchanged after the
// entries, so they move to the end of the file.
bool PhoneStore::saveCallLog(const std::vector<CallLogEntry>& entries,
                             const std::vector<std::string>& malformed) {
    std::vector<std::string> lines;
    lines.reserve(entries.size() + malformed.size());
    for (const CallLogEntry& e : entries) {
        std::vector<std::string> fields{e.number, e.name, std::to_string(e.kind), std::to_string(e.startedAt),
                                        std::to_string(e.duration), e.recordingPath};
        // Written only when there is one, so an entry without an address keeps the six-field form
        // that parseCallLogLine also accepts.
        if (!e.address.empty()) fields.push_back(e.address);
        lines.push_back(joinFields(fields));
    }
    lines.insert(lines.end(), malformed.begin(), malformed.end());
    return writeLines(kCallLogFile, lines);
}

std::vector<Contact> PhoneStore::loadContacts(std::vector<std::string>* malformed) {
    std::vector<Contact> contacts;
    std::vector<std::string> lines = readLines(kContactsFile, NulBytes::KeepInLines);
    contacts.reserve(lines.size());
    for (std::string& line : lines) {
        // A damaged line gets no fields at all, which sends it to the malformed branch below.
        std::vector<std::string> fields = damaged(line) ? std::vector<std::string>() : splitFields(line);
        if (fields.size() >= 2) {
            contacts.push_back(Contact{std::move(fields[0]), std::move(fields[1])});
        } else if (malformed) {
            malformed->push_back(std::move(line));
        }
    }
    return contacts;
}

// As with the call log, the lines that loadContacts set aside must be passed in again, or this
// save drops them.
bool PhoneStore::saveContacts(const std::vector<Contact>& contacts, const std::vector<std::string>& malformed) {
    std::vector<std::string> lines;
    lines.reserve(contacts.size() + malformed.size());
    for (const Contact& c : contacts) lines.push_back(joinFields({c.name, c.number}));
    lines.insert(lines.end(), malformed.begin(), malformed.end());
    return writeLines(kContactsFile, lines);
}

} // namespace velphone
