#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velphone {

// The look of a line key.
enum LineBadge : int32_t {
    LineBadgeIdle = 0,
    LineBadgeIncoming = 1,
    LineBadgeCalling = 2,
    LineBadgeTalking = 3,
    LineBadgeOnHold = 4,
    LineBadgeHeldByPeer = 5,
};

// True for the badges whose key blinks: incoming, calling and on hold.
bool lineBadgeBlinks(int badge);

// One row of the display's text: a line's state, the notice or the redial
// hint. A line's row names its caller between a fixed lead and tail, so the
// view can cut a long caller short inside the row and keep every row in
// sight; the other rows are their lead alone.
struct DetailRow {
    std::string lead;
    std::string caller;
    std::string tail;
    bool line = false;
    bool operator==(const DetailRow&) const = default;
};

// The rows as one text, a line feed between two rows.
std::string joinRows(const std::vector<DetailRow>& rows);

// The snapshot of the phone the window draws; PhoneCore::viewState fills it.
struct PhoneViewState {
    std::string status;
    std::string badges;
    // The rows below as one text; the view draws the rows.
    std::string detail;
    std::vector<DetailRow> rows;
    std::string display;
    bool canCall = true;
    bool hasCall = false;
    bool canHold = false;
    bool canTransfer = false;
    int32_t lineBadges[2] = {0, 0};
    int32_t currentLine = 0;
    bool blinkOn = true;
    bool recording = false;
    bool voicemailWaiting = false;
    int32_t voicemailNew = 0;
    bool autoAnswerOrDnd = false;
    bool micMuted = false;
    bool speakerMuted = false;
    int32_t micLevel = 50;
};

// Whether two snapshots draw the same page: the blink phase counts only while
// something blinks.
bool looksAlike(const PhoneViewState& a, const PhoneViewState& b);

} // namespace velphone
