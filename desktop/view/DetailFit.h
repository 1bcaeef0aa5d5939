#pragma once
// The display's rows fitted to its lines: a line's row keeps to one display
// line with its caller cut short inside the row, so a long name never pushes
// the other line's row or the notice out of the display.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/PhoneViewState.h"

namespace velphone {

// Longest caller the display measures, in UTF-8 bytes: far more than a row
// holds, so a longer one is cut short in any case.
inline constexpr size_t kCallerBytesMeasured = 1024;

// The width of a text laid out on one line.
using MeasureWidth = std::function<float(const std::wstring&)>;

// The start of text, at most max UTF-16 units, in whole characters: never
// half a surrogate pair, and not cut before a combining mark, a joiner, a
// variation selector, a skin tone or the second letter of a flag.
std::wstring wholeCharacters(std::wstring_view text, size_t max);

// A line's row as one display line at most limit wide: the whole row when it
// fits, else the lead, the longest start of the caller in whole characters
// (blanks at its end dropped), "..." and the tail; when not even that fits,
// the lead, "..." and the tail. Line ends and control characters in the
// caller become blanks or go, so the row never breaks.
std::wstring fitLineRow(const DetailRow& row, float limit, const MeasureWidth& measure);

// The text the display draws for its rows: each line's row fitted to one
// display line, the other rows (the notice, the redial hint) as they are, a
// line feed between two rows.
std::wstring fittedDetail(const std::vector<DetailRow>& rows, float limit, const MeasureWidth& measure);

} // namespace velphone
