#pragma once
// The display's rows fitted to its lines: every row gets a display line of its
// own, the lines left over go to the lines' rows that need them, and a caller
// that still does not fit is cut short inside its row, so a long name never
// pushes the other line's row or the notice out of the display.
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

// How a text lays out wrapped at the display's width; lines is SIZE_MAX when
// some of it runs past the display's edge.
struct WrappedSize {
    size_t lines = 0;
    float height = 0;
};
using MeasureWrapped = std::function<WrappedSize(const std::wstring&)>;

// The start of text, at most max UTF-16 units, in whole characters: never
// half a surrogate pair, and not cut before a combining mark, a joiner, a
// variation selector, a skin tone or the second letter of a flag.
std::wstring wholeCharacters(std::wstring_view text, size_t max);

// A line's row in at most lines display lines, wrapped as text wraps: the
// whole row when it fits, else the lead, the longest start of the caller in
// whole characters (blanks at its end dropped), "..." and the tail; when not
// even that fits, the lead, "..." and the tail. A cut is always fewer
// characters than the caller: a caller too short for one stays whole. Line
// ends and control characters in the caller become blanks or go, so the row
// never breaks where its text does not wrap.
std::wstring fitLineRow(const DetailRow& row, size_t lines, const MeasureWrapped& measure);

// The same on one display line at most limit wide.
std::wstring fitLineRow(const DetailRow& row, float limit, const MeasureWidth& measure);

// The text the display draws for its rows in a box height high: each row gets
// a display line; the whole lines left go to the lines' rows that do not fit
// in one, ringing rows first, then in order, each at most the lines it needs;
// the other rows (the notice, the redial hint) stay as they are and take the
// lines left when drawn. When taller glyphs leave fewer lines than that, each
// line's row keeps to one. A line feed between two rows.
std::wstring fittedDetail(const std::vector<DetailRow>& rows, float height, const MeasureWrapped& measure,
                          const std::vector<bool>& ringing = {});

} // namespace velphone
