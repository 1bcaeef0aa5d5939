#pragma once

#include "app/store/StoreText.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velphone {

// The SIP account, in file order. In memory the password is the plain text.
struct Account {
    std::string user;
    std::string password;
    std::string domain;    // host, optionally ":port"
    std::string authUser;
    std::string proxy;     // host, optionally ":port"
    std::string stun;      // host, optionally ":port"
    std::string transport = "auto"; // "auto", "udp" or "tcp"
    std::string voicemail;
};

// All eight members equal byte for byte.
bool accountsEqual(const Account& a, const Account& b);

struct PhoneSettings {
    bool autoAnswer = false;
    bool dnd = false;
    bool logToFile = false;
    int32_t micLevel = 50; // 0..100; the engine gain is level / 50
    std::string lastDialed;
    bool phoneOn = false;
    bool closeToTray = true;
};

enum CallLogKind : int32_t {
    CallLogOutgoing = 0,
    CallLogIncoming = 1, // answered, here or on another of the person's phones
    CallLogMissed = 2,   // never answered: also rejected or declined
};

// One recent call, in the field order of "calllog.txt".
struct CallLogEntry {
    std::string number;
    std::string name;
    int32_t kind = CallLogOutgoing;
    int64_t startedAt = 0; // milliseconds since 1970-01-01 UTC
    int32_t duration = 0;  // whole seconds from answer to end
    std::string recordingPath;
    // The other party's address as dialled or as it called ("sip:bob@host");
    // empty in entries written before it was kept. After the six fields the
    // format began with, which earlier readers skip.
    std::string address;
};

// What calling back the entry dials: its address, else its number.
const std::string& callBackTarget(const CallLogEntry& entry);

struct Contact {
    std::string name;
    std::string number; // a number or a SIP address
};

// What saving the account did. Anything but Saved deserves a notice
// (saveNotice).
enum class SaveResult {
    Saved,
    // Nothing was written; the old file is intact.
    Failed,
    // The password could not be protected: the file was written with the
    // password it held before, never with the new one in the clear.
    PasswordKept,
};

// The notice for a save result; empty for Saved.
const char* saveNotice(SaveResult result);

inline constexpr char kAccountFile[] = "account.txt";
inline constexpr char kSettingsFile[] = "settings.txt";
inline constexpr char kCallLogFile[] = "calllog.txt";
inline constexpr char kContactsFile[] = "contacts.txt";

// The notice for a data file that exists but could not be read.
const char* unreadableNotice(const std::string& name);
// The notice for the data files that could not be read at start, in the
// order given: one file's is unreadableNotice; several are named together,
// else the person would be told of only one of them.
std::string unreadableNotice(const std::vector<std::string>& names);
// The notices for a list whose save failed, and for it once saved after all
// (the account's failed save has saveNotice).
const char* unsavedNotice(const std::string& name);
const char* savedNotice(const std::string& name);

// The four data files of the phone in one folder: "account.txt",
// "settings.txt", "calllog.txt" and "contacts.txt", UTF-8 with LF line ends,
// read tolerating CR LF, a leading byte-order mark and UTF-16 after its mark;
// a line of the two lists that holds a NUL is no entry, and kept as read.
// Each is written whole (as UTF-8) into name + ".tmp", flushed to the disk and
// then moved over the old file, so a crash or a failed write leaves the old
// file or the new one, never a mix; every write and the move are checked. A
// file that exists but could not be read, or holds no such text, is not
// written until a later read of it succeeds: what was loaded in its place is
// empty, and saving that would destroy the file's content. A file whose last
// save did not reach the disk stays marked unsaved until one does.
// Thread: one at a time (the UI thread); the hooks run on the calling thread.
// Owner: PhoneCore (or a test). Holds no open files.
class PhoneStore {
public:
    // Keeps the folder (UTF-8) and creates it with its missing parents. An
    // empty folder reads nothing and refuses every write, so nothing lands in
    // the root of a drive.
    explicit PhoneStore(std::string folder);

    // Turn the password into its stored form and back. Both answer an empty
    // text on failure; an empty password never reaches them. Unset: the
    // password is stored as typed.
    std::function<std::string(const std::string&)> protect;
    std::function<std::string(const std::string&)> unprotect;
    std::string folder;
    // Called with the file's name when a save is refused because the file
    // could not be read; once, until a read of that file succeeds.
    std::function<void(const std::string& name)> unreadableRefused;
    // Called with the file's name when a file that could not be read was read
    // again and what it holds was joined with the changes of this run.
    std::function<void(const std::string& name)> readAgain;
    // Called once per failing stretch of a file: saveFailed when a save of it
    // fails after one that succeeded (a refused save of an unreadable file is
    // told by unreadableRefused instead), savedAgain when a save succeeds
    // after one that did not.
    std::function<void(const std::string& name)> saveFailed;
    std::function<void(const std::string& name)> savedAgain;

    // A missing key reads as empty, transport as "auto". A stored password
    // that unprotect cannot restore loads as empty.
    Account loadAccount();
    // When the account's password is empty and the stored one could not be
    // restored (another user, another machine), the stored one is written
    // back untouched.
    SaveResult saveAccount(const Account& account);

    // The file's settings; the defaults when it is missing or unreadable.
    PhoneSettings loadSettings();
    // While the file loaded could not be read, each save reads it again
    // first; once that read succeeds, `settings` becomes the file's values
    // with those changed since the load on top, and that is saved.
    bool saveSettings(PhoneSettings& settings);
    // That read alone: true when it succeeded now and `settings` took the
    // file's values; the caller saves them.
    bool rejoinSettings(PhoneSettings& settings);

    // Lines that do not form an entry are handed to `malformed` (when given)
    // exactly as read, so that a save can write them back.
    std::vector<CallLogEntry> loadCallLog(std::vector<std::string>* malformed = nullptr);
    // The entries, then the kept malformed lines unchanged.
    bool saveCallLog(const std::vector<CallLogEntry>& entries,
                     const std::vector<std::string>& malformed = {});

    std::vector<Contact> loadContacts(std::vector<std::string>* malformed = nullptr);
    bool saveContacts(const std::vector<Contact>& contacts,
                      const std::vector<std::string>& malformed = {});

    // The lines of a file in the folder as UTF-8: split at LF, one trailing CR
    // removed, empty lines dropped. A missing or unreadable file gives no lines;
    // `nuls` says whether a NUL makes the file unreadable (decodeFileText).
    std::vector<std::string> readLines(const char* name, NulBytes nuls = NulBytes::RefuseFile);
    // True once the whole file is on the disk under its name; false leaves the
    // old file as it was, also when the file is unreadable.
    bool writeLines(const char* name, const std::vector<std::string>& lines);

    // The last read of the file found it but could not read it.
    bool unreadable(const std::string& name) const;
    // The last save of the file failed or was refused: what it should hold
    // is in memory only.
    bool unsaved(const std::string& name) const;

    // The file's path in the folder (UTF-8).
    std::string pathOf(const std::string& name) const;

    // What was loaded in place of an unreadable file is joined with the file
    // before it is saved: `load` reads it again, and once that read succeeds
    // `join` takes what it holds, so the save loses none of it. True when it
    // was read now.
    template <class Load, class Join>
    bool rejoinIfReadable(const char* name, Load load, Join join) {
        if (!unreadable(name)) return false;
        auto held = load();
        if (unreadable(name)) return false;
        join(held);
        if (readAgain) readAgain(name);
        return true;
    }
    // The same for a list: `join` adds the file's entries, and its malformed
    // lines are kept.
    template <class Load, class Join>
    void rejoinIfReadable(const char* name, std::vector<std::string>& malformed, Load load, Join join) {
        std::vector<std::string> heldMalformed;
        rejoinIfReadable(name, [&] { return (this->*load)(&heldMalformed); }, [&](const auto& held) {
            join(held);
            malformed.insert(malformed.end(), heldMalformed.begin(), heldMalformed.end());
        });
    }

private:
    PhoneSettings readSettings();

    // The settings loadSettings gave, and which of them were changed since
    // (a bit per member), while the file could not be read.
    PhoneSettings settingsLoaded_;
    uint32_t settingsChanged_ = 0;
    std::set<std::string, std::less<>> unreadable_;
    std::set<std::string, std::less<>> refusalTold_;
    std::set<std::string, std::less<>> unsaved_;
};

} // namespace velphone
