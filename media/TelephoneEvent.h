#pragma once

namespace qvsip {

// RFC 4733 section 3.2: the flash event, the last of the keypad events.
inline constexpr int kFlashEvent = 16;

// RFC 4733 section 3.2 event codes: '0'-'9' 0-9, '*' 10, '#' 11, 'A'-'D'
// (either case) 12-15, '!' or 'F' (either case) flash 16; -1 otherwise.
int dtmfDigitToEvent(char digit);
// Events 0-16 as "0123456789*#ABCDF"; any other value gives '\0'.
char dtmfEventToDigit(int event);

} // namespace qvsip
