// The data files as editors save them: UTF-8 with or without a byte-order
// mark, UTF-16 in either byte order with its mark, CR LF line ends, UTF-16
// without its mark, which is not taken for text, and a stray NUL: in a list
// it damages one line, which is kept as it is; in the account or the
// settings the whole file is no text. What loads, and what the next save
// writes (UTF-8 with LF, or nothing over a file that could not be read).

#include "StoreTestSupport.h"

#include "app/store/CallLog.h"
#include "app/store/ContactList.h"
#include "app/store/PhoneStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velphone {
namespace {
namespace store_encoding_test {

using storetest::StoreFolder;

// A name beyond ASCII and beyond UTF-16's first plane: "Zoë" and U+1F600.
const std::string kName = "Zo\xC3\xAB \xF0\x9F\x98\x80";

std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// UTF-8 text as UTF-16 code units of two bytes each, in the given order.
std::string utf16(std::string_view utf8, bool littleEndian) {
    std::string out;
    const auto unit = [&](uint32_t u) {
        const char high = static_cast<char>(u >> 8);
        const char low = static_cast<char>(u & 0xFF);
        out += littleEndian ? low : high;
        out += littleEndian ? high : low;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<uint8_t>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
        for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3Fu);
        i += static_cast<std::size_t>(length);
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 + (code >> 10));
            unit(0xDC00 + (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

struct Encoding {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> bytes;
    bool readable;
};

const Encoding kEncodings[] = {
    {"UTF-8", [](const auto& lines) { return joined(lines, "\n"); }, true},
    {"UTF-8 with its mark", [](const auto& lines) { return "\xEF\xBB\xBF" + joined(lines, "\n"); }, true},
    // As an editor on Windows saves "Unicode" text: with CR LF.
    {"UTF-16 LE with its mark", [](const auto& lines) { return "\xFF\xFE" + utf16(joined(lines, "\r\n"), true); },
     true},
    {"UTF-16 BE with its mark", [](const auto& lines) { return "\xFE\xFF" + utf16(joined(lines, "\r\n"), false); },
     true},
    {"CR LF", [](const auto& lines) { return joined(lines, "\r\n"); }, true},
    {"UTF-16 LE without its mark", [](const auto& lines) { return utf16(joined(lines, "\r\n"), true); }, false},
    {"UTF-16 BE without its mark", [](const auto& lines) { return utf16(joined(lines, "\n"), false); }, false},
};

struct DataFile {
    const char* name;
    std::vector<std::string> lines;
    // Loads the file, checks what loaded, changes it and saves; true when saved.
    std::function<bool(PhoneStore&, bool readable)> loadChangeSave;
    // The file after that save.
    std::string saved;
};

const DataFile kDataFiles[] = {
    {kAccountFile,
     {"user=" + kName, "domain=example.com"},
     [](PhoneStore& store, bool readable) {
         Account account = store.loadAccount();
         EXPECT_EQ(account.user, readable ? kName : "");
         EXPECT_EQ(account.domain, readable ? "example.com" : "");
         EXPECT_EQ(account.transport, "auto");
         account.domain = "changed";
         return store.saveAccount(account) == SaveResult::Saved;
     },
     "user=" + kName + "\npassword=\ndomain=changed\nauthUser=\nproxy=\nstun=\ntransport=auto\nvoicemail=\n"},
    {kSettingsFile,
     {"micLevel=70", "lastDialed=" + kName},
     [](PhoneStore& store, bool readable) {
         PhoneSettings settings = store.loadSettings();
         EXPECT_EQ(settings.micLevel, readable ? 70 : 50);
         EXPECT_EQ(settings.lastDialed, readable ? kName : "");
         settings.dnd = true;
         return store.saveSettings(settings);
     },
     "autoAnswer=0\ndnd=1\nlogToFile=0\nmicLevel=70\nlastDialed=" + kName + "\nphoneOn=0\ncloseToTray=1\n"},
    {kCallLogFile,
     {kName + "\tAnn\t1\t1700000000000\t5\t"},
     [](PhoneStore& store, bool readable) {
         CallLog log(&store);
         EXPECT_EQ(log.entries.size(), readable ? 1u : 0u);
         if (!log.entries.empty()) {
             EXPECT_EQ(log.entries[0].number, kName);
             EXPECT_EQ(log.entries[0].name, "Ann");
             EXPECT_EQ(log.entries[0].duration, 5);
             EXPECT_EQ(log.entries[0].recordingPath, "");
         }
         EXPECT_TRUE(log.malformed.empty());
         return log.add(CallLogEntry{"200", "", CallLogOutgoing, 1765000000000, 0, "", ""});
     },
     "200\t\t0\t1765000000000\t0\t\n" + kName + "\tAnn\t1\t1700000000000\t5\t\n"},
    {kContactsFile,
     {kName + "\t200", "Adam\t100"},
     [](PhoneStore& store, bool readable) {
         ContactList book(&store);
         EXPECT_EQ(book.contacts.size(), readable ? 2u : 0u);
         if (book.contacts.size() == 2) {
             EXPECT_EQ(book.contacts[0].name, kName);
             EXPECT_EQ(book.contacts[0].number, "200");
             EXPECT_EQ(book.contacts[1].number, "100");
         }
         EXPECT_TRUE(book.malformed.empty());
         return book.put({"Bea", "300"}, -1);
     },
     "Adam\t100\nBea\t300\n" + kName + "\t200\n"},
};

TEST(StoreEncoding, EveryDataFileLoadsItsTextAndIsSavedAsUtf8OrNotWrittenOver) {
    for (const DataFile& file : kDataFiles) {
        for (const Encoding& encoding : kEncodings) {
            SCOPED_TRACE(std::string(file.name) + " in " + encoding.name);
            StoreFolder folder;
            const std::string original = encoding.bytes(file.lines);
            ASSERT_TRUE(folder.write(file.name, original));
            PhoneStore store(folder.utf8());
            const bool saved = file.loadChangeSave(store, encoding.readable);
            EXPECT_EQ(store.unreadable(file.name), !encoding.readable);
            EXPECT_EQ(saved, encoding.readable);
            EXPECT_EQ(folder.read(file.name), encoding.readable ? file.saved : original);
        }
    }
}

// A line of a list and the same line with a NUL in it.
struct Line {
    std::string good;
    std::string damaged;
};

struct ListFile {
    const char* name;
    // The list's line number n.
    std::function<Line(int n)> line;
    // Loads the list, checks it holds `entries` and the damaged line as it
    // was, and saves it after a change that keeps its length; true when saved.
    std::function<bool(PhoneStore&, std::size_t entries, const std::string& damaged)> loadChangeSave;
    // The most the list keeps.
    int lines;
};

const ListFile kListFiles[] = {
    {kContactsFile,
     [](int n) {
         const std::string name = "Contact " + std::to_string(10000 + n);
         return Line{name + "\t" + std::to_string(n), name.substr(0, 9) + '\0' + name.substr(9) + "\t" +
                                                            std::to_string(n)};
     },
     [](PhoneStore& store, std::size_t entries, const std::string& damaged) {
         ContactList book(&store);
         EXPECT_EQ(book.contacts.size(), entries);
         EXPECT_EQ(book.malformed, std::vector<std::string>{damaged});
         return book.put({"New", "1"}, 0);
     },
     1000},
    {kCallLogFile,
     [](int n) {
         const std::string number = std::to_string(100 + n);
         const std::string rest = "\t\t2\t" + std::to_string(1'700'000'000'000 - n) + "\t0\t";
         return Line{number + rest, number + '\0' + rest};
     },
     [](PhoneStore& store, std::size_t entries, const std::string& damaged) {
         CallLog log(&store);
         EXPECT_EQ(log.entries.size(), entries);
         EXPECT_EQ(log.malformed, std::vector<std::string>{damaged});
         log.entries.pop_back(); // room for the new call under the cap
         return log.add(CallLogEntry{"9", "", CallLogOutgoing, 1'765'000'000'000, 0, "", ""});
     },
     static_cast<int>(CallLog::kMaxEntries)},
};

TEST(StoreEncoding, ANulDamagesOnlyItsLineOfAListWhichIsWrittenBackAsItWas) {
    for (const ListFile& file : kListFiles) {
        SCOPED_TRACE(file.name);
        StoreFolder folder;
        std::string text;
        std::string damaged;
        const int middle = file.lines / 2 + 1;
        for (int n = 1; n <= file.lines; ++n) {
            const Line line = file.line(n);
            if (n == middle) damaged = line.damaged;
            text += (n == middle ? line.damaged : line.good) + "\n";
        }
        ASSERT_TRUE(folder.write(file.name, text));
        PhoneStore store(folder.utf8());
        EXPECT_TRUE(file.loadChangeSave(store, static_cast<std::size_t>(file.lines - 1), damaged));
        EXPECT_FALSE(store.unreadable(file.name));
        const std::string saved = folder.read(file.name);
        EXPECT_NE(saved.find("\n" + damaged + "\n"), std::string::npos);
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\0'), 1);
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), file.lines);
        // Read again, the line is still the one damaged line.
        std::vector<std::string> malformed;
        const std::size_t entries = file.name == std::string(kContactsFile) ? store.loadContacts(&malformed).size()
                                                                             : store.loadCallLog(&malformed).size();
        EXPECT_EQ(entries, static_cast<std::size_t>(file.lines - 1));
        EXPECT_EQ(malformed, std::vector<std::string>{damaged});
    }
}

// A NUL may fall inside a key: what is read around it would lose the key's
// value at the next save (the account's user), so these files stay whole.
TEST(StoreEncoding, ANulMakesTheAccountOrTheSettingsNoText) {
    for (const DataFile& file : kDataFiles) {
        if (file.name != std::string(kAccountFile) && file.name != std::string(kSettingsFile)) continue;
        SCOPED_TRACE(file.name);
        StoreFolder folder;
        std::string original;
        for (int n = 0; n < 100; ++n) original += "comment line " + std::to_string(n) + "\n";
        std::string line = file.lines[0];
        line.insert(2, 1, '\0');
        original += line + "\n";
        for (std::size_t i = 1; i < file.lines.size(); ++i) original += file.lines[i] + "\n";
        ASSERT_TRUE(folder.write(file.name, original));
        PhoneStore store(folder.utf8());
        EXPECT_FALSE(file.loadChangeSave(store, false));
        EXPECT_TRUE(store.unreadable(file.name));
        EXPECT_EQ(folder.read(file.name), original);
    }
}

}  // namespace store_encoding_test
} // namespace
} // namespace velphone
