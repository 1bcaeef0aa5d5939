#include "media/TelephoneEvent.h"

namespace qvsip {

namespace {

constexpr char kEventDigits[] = "0123456789*#ABCDF";

} // namespace

int dtmfDigitToEvent(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    switch (digit) {
    case '*': return 10;
    case '#': return 11;
    case 'A': case 'a': return 12;
    case 'B': case 'b': return 13;
    case 'C': case 'c': return 14;
    case 'D': case 'd': return 15;
    case '!': case 'F': case 'f': return kFlashEvent;
    default: return -1;
    }
}

char dtmfEventToDigit(int event) {
    if (event < 0 || event > kFlashEvent) return '\0';
    return kEventDigits[event];
}

} // namespace qvsip
