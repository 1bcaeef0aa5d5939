#pragma once

namespace velphone {

// Prints the time to show the book page on its Recent tab of 200 callers
// that are not in the book, beside an empty book and books of 1000 and 5000
// contacts; `rounds` shows of each. False when the page cannot be made.
bool benchBookPage(int rounds);

} // namespace velphone
