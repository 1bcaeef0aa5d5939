// Every text the core shows the user: the timed notice, the registration
// status line, the state text of a line, and the snapshot the window draws.

#include "app/core/PhoneCore.h"

#include "app/core/TimeText.h"

namespace velphone {

using namespace line_state;

namespace {

constexpr int64_t kNoticeMs = 4000;

int32_t badgeOf(const CallLine* line) {
    if (!line) return LineBadgeIdle;
    switch (line->state) {
    case kDisconnecting:
        return LineBadgeIdle;
    case kIncoming:
        return LineBadgeIncoming;
    case kConnected:
        if (line->onHold) return LineBadgeOnHold;
        if (line->heldByPeer) return LineBadgeHeldByPeer;
        return LineBadgeTalking;
    default:
        return LineBadgeCalling;
    }
}

void appendWord(std::string& words, const char* word) {
    if (!words.empty()) words.push_back(' ');
    words += word;
}

} // namespace

std::string joinRows(const std::vector<DetailRow>& rows) {
    std::string text;
    for (const DetailRow& row : rows) {
        if (&row != &rows.front()) text.push_back('\n');
        text += row.lead + row.caller + row.tail;
    }
    return text;
}

bool lineBadgeBlinks(int badge) {
    return badge == LineBadgeIncoming || badge == LineBadgeCalling || badge == LineBadgeOnHold;
}

bool looksAlike(const PhoneViewState& a, const PhoneViewState& b) {
    auto blinks = [](const PhoneViewState& v) {
        return v.recording || lineBadgeBlinks(v.lineBadges[0]) || lineBadgeBlinks(v.lineBadges[1]);
    };
    if (a.blinkOn != b.blinkOn && (blinks(a) || blinks(b))) return false;
    return a.status == b.status && a.badges == b.badges && a.detail == b.detail && a.rows == b.rows &&
           a.display == b.display && a.canCall == b.canCall && a.hasCall == b.hasCall && a.canHold == b.canHold &&
           a.canTransfer == b.canTransfer && a.lineBadges[0] == b.lineBadges[0] &&
           a.lineBadges[1] == b.lineBadges[1] && a.currentLine == b.currentLine && a.recording == b.recording &&
           a.voicemailWaiting == b.voicemailWaiting && a.voicemailNew == b.voicemailNew &&
           a.autoAnswerOrDnd == b.autoAnswerOrDnd && a.micMuted == b.micMuted &&
           a.speakerMuted == b.speakerMuted && a.micLevel == b.micLevel;
}

void PhoneCore::showNotice(const std::string& text) {
    notice = text;
    noticeUntil = now() + kNoticeMs;
}

std::string PhoneCore::currentNotice() const {
    return now() < noticeUntil ? notice : std::string();
}

std::string PhoneCore::statusLine() const {
    if (!running) return "Not started: click Options";
    const Account& account = *running;
    if (account.domain.empty()) return "Ready (peer to peer): " + account.user;
    switch (regState) {
    case 0:
        return "Not registered";
    case 2:
        return "\xE2\x97\x8F Registered " + account.user + "@" + account.domain;
    case 3:
        return "Un-registering...";
    case 4:
        return "Registration failed: " + std::to_string(regCode) + " " + regReason;
    default:
        return "Registering " + account.user + "@" + account.domain + "...";
    }
}

std::string PhoneCore::lineStateText(const CallLine& line) const {
    switch (line.state) {
    case kRinging:
        return "Ringing";
    case kIncoming:
        return "Incoming call from";
    case kConnected: {
        std::string text = line.onHold ? "On hold" : line.heldByPeer ? "Held by peer" : "Talking";
        text += " " + formatDuration((now() - line.answeredAt) / 1000);
        if (line.srtp) text += " SRTP";
        return text;
    }
    case kDisconnecting:
        return "Ending";
    default:
        return "Calling";
    }
}

PhoneViewState PhoneCore::viewState() const {
    PhoneViewState view;
    view.status = statusLine();
    if (settings.dnd) appendWord(view.badges, "DND");
    if (settings.autoAnswer) appendWord(view.badges, "AA");
    if (recording) appendWord(view.badges, "REC");
    if (micMuted) appendWord(view.badges, "MIC OFF");
    if (speakerMuted) appendWord(view.badges, "SPK OFF");

    const CallLine* current = lines[currentLine].get();
    const int other = 1 - currentLine;
    const CallLine* second = lines[other].get();
    const std::string first = "Line " + std::to_string(currentLine + 1) + ": ";
    if (current)
        view.rows.push_back(DetailRow{first + lineStateText(*current) + "  ", current->caller(), {}, true});
    else
        view.rows.push_back(DetailRow{first + "idle", {}, {}, true});
    if (second) {
        DetailRow row{"Line " + std::to_string(other + 1) + ": " + lineStateText(*second) + "  ", second->caller(),
                      {}, true};
        if (second->state == kIncoming) row.tail = "  (click " + std::to_string(other + 1) + ")";
        view.rows.push_back(std::move(row));
    }
    const std::string shown = currentNotice();
    if (!shown.empty())
        view.rows.push_back(DetailRow{shown, {}, {}, false});
    else if (!current && dialString.empty() && !settings.lastDialed.empty())
        view.rows.push_back(DetailRow{"Dial key redials " + settings.lastDialed, {}, {}, false});
    view.detail = joinRows(view.rows);

    if (transferMode)
        view.display = "\xE2\x86\x92" + dialString;
    else if (!dialString.empty())
        view.display = dialString;
    else if (current && current->state == kConnected)
        view.display = dtmfDigits;

    view.canCall = !current || current->state == kIncoming;
    view.hasCall = current != nullptr;
    view.canHold = current && current->state == kConnected;
    view.canTransfer = view.canHold;
    view.lineBadges[0] = badgeOf(lines[0].get());
    view.lineBadges[1] = badgeOf(lines[1].get());
    view.currentLine = currentLine;
    view.blinkOn = blinkOn;
    view.recording = recording;
    view.voicemailWaiting = voicemailWaiting;
    view.voicemailNew = voicemailNew;
    view.autoAnswerOrDnd = settings.autoAnswer || settings.dnd;
    view.micMuted = micMuted;
    view.speakerMuted = speakerMuted;
    view.micLevel = settings.micLevel;
    return view;
}

} // namespace velphone
