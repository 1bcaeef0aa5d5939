#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text forms of the data files, shared by PhoneStore and its tests.
// Thread: any; pure functions.

namespace velphone {

// TAB, LF, CR and backslash as \t \n \r \\; every other byte unchanged.
std::string escapeField(std::string_view field);
// The reverse; a backslash before any other byte gives that byte, a final
// backslash stays.
std::string unescapeField(std::string_view field);

// Fields escaped and joined by TAB; split at every separator byte and
// unescaped (an empty line is one empty field).
std::string joinFields(const std::vector<std::string>& fields);
std::vector<std::string> splitFields(std::string_view line, char separator = '\t');

// key=value lines: the key is everything before the first "=" (untrimmed), the
// value the unescaped rest; lines without "=" are skipped, the first line of a
// key wins.
using KeyValues = std::map<std::string, std::string, std::less<>>;
KeyValues parseKeyValues(const std::vector<std::string>& lines);
std::string keyValueLine(std::string_view key, std::string_view value);
std::string keyValueLine(std::string_view key, int64_t value);
std::string keyValueLine(std::string_view key, bool value);
// A literal is text, not the pointer-to-bool conversion.
inline std::string keyValueLine(std::string_view key, const char* value) {
    return keyValueLine(key, std::string_view(value));
}

// True only for "1" or "true"; a missing key gives the default.
bool lookupBool(const KeyValues& values, std::string_view key, bool fallback);
// Decimal, leading blanks and a sign allowed, trailing characters ignored; no
// digits or a value out of range gives the default.
int32_t lookupInt(const KeyValues& values, std::string_view key, int32_t fallback);

// What a NUL byte in a data file without a UTF-16 mark means.
enum class NulBytes {
    // The file is no text: in a key=value file a NUL may fall inside a key,
    // and what is read around it would be saved without it.
    RefuseFile,
    // A damaged line of a list: the file is text unless its NULs are as many
    // as UTF-16 without its mark would hold, and the lines keep them.
    KeepInLines,
};

// The bytes of a data file turned into its UTF-8 text in place: UTF-8 with
// or without a byte-order mark, or UTF-16 of either byte order after its mark
// (as editors on Windows save "Unicode" text). False, with the bytes left
// as they were, when they are no such text: a NUL as `nuls` says, or UTF-16
// that is cut short or holds a NUL or a lone surrogate.
bool decodeFileText(std::string& bytes, NulBytes nuls = NulBytes::RefuseFile);

// The decimal reading lookupInt uses, for one field.
std::optional<int64_t> parseDecimal(std::string_view text, int64_t min, int64_t max);

} // namespace velphone
