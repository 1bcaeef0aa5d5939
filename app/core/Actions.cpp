// The user's keys, sliders and menus: each turns into one engine call on the
// right call, or into a change of the dial string, or a notice when the key
// does not fit the moment. The lines themselves change only on the engine's
// events.

#include "app/core/PhoneCore.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>

#include "app/store/FileIo.h"
#include "app/store/PartyAddress.h"
#include "app/store/SipUserPart.h"
#include "foundation/Logger.h"

namespace velphone {

using namespace line_state;

namespace {

// The other party's number as it may stand in a file name.
std::string fileSafe(const std::string& number) {
    std::string out = number;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        const bool ascii = b < 0x80;
        const bool keep = ascii && (std::isalnum(b) || c == '+' || c == '*' || c == '#' || c == '.' || c == '_' ||
                                    c == '-');
        if (!keep) c = '_';
    }
    return out;
}

std::string localStamp(int64_t milliseconds) {
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    const std::tm t = qvsip::detail::localTime(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &t);
    return text;
}

} // namespace

void PhoneCore::callOrAnswer() {
    CallLine* current = lines[currentLine].get();
    if (!current) {
        const std::string target = !dialString.empty() ? dialString : settings.lastDialed;
        if (target.empty())
            showNotice("Type a number first");
        else
            dial(target);
    } else if (current->state == kIncoming) {
        answer(*current);
    }
    platform->stateChanged();
}

void PhoneCore::dial(const std::string& target) {
    if (!running) {
        showNotice("Not started: click Options and Start");
        return;
    }
    // A number written with blanks, dashes or brackets is dialled as its digits.
    const std::string dialled = dialTarget(target);
    const int id = softphoneMakeCall(engine, dialled.c_str());
    if (id <= 0) {
        showNotice("Cannot call " + target);
        return;
    }
    auto fresh = std::make_unique<CallLine>();
    fresh->callId = id;
    fresh->number = sipUserPart(dialled);
    fresh->address = dialled;
    fresh->name = contacts.nameFor(dialled);
    fresh->state = kCalling;
    fresh->startedAt = now();
    if (recording) fresh->recordingPath = recordingPath;
    lines[currentLine] = std::move(fresh);
    settings.lastDialed = dialled;
    store.saveSettings(settings);
    dialString.clear();
    dtmfDigits.clear();
}

void PhoneCore::pressDigit(char digit) {
    const CallLine* current = lines[currentLine].get();
    if (!transferMode && current && current->state == kConnected && !current->onHold) {
        if (digit != '+') {
            const char text[2] = {digit, 0};
            softphoneSendDtmf(engine, current->callId, text);
            // Only the latest digits are shown; a long call keeps no more.
            if (dtmfDigits.size() >= kMaxDialLength) dtmfDigits.erase(0, dtmfDigits.size() - kMaxDialLength + 1);
            dtmfDigits.push_back(digit);
        }
    } else if (dialString.size() < kMaxDialLength) {
        dialString.push_back(digit);
    }
    platform->stateChanged();
}

void PhoneCore::backspace() {
    if (!dialString.empty()) dialString.pop_back();
    platform->stateChanged();
}

void PhoneCore::clearDialString() {
    dialString.clear();
    platform->stateChanged();
}

void PhoneCore::setDialString(const std::string& input) {
    // A paste from a web page or a PDF brings no-break and thin spaces along.
    const std::string_view text = trimPastedText(input);
    size_t length = std::min(text.size(), kMaxDialLength);
    // Never cut a UTF-8 character in two.
    while (length < text.size() && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    dialString = text.substr(0, length);
    transferMode = false;
    platform->stateChanged();
}

void PhoneCore::hangUp() {
    const CallLine* current = lines[currentLine].get();
    if (transferMode) {
        transferMode = false;
        dialString.clear();
    } else if (current && current->state == kIncoming) {
        softphoneReject(engine, current->callId);
    } else if (current) {
        softphoneHangup(engine, current->callId);
    } else {
        dialString.clear();
    }
    platform->stateChanged();
}

void PhoneCore::toggleHold() {
    const CallLine* current = lines[currentLine].get();
    if (!current || current->state != kConnected)
        showNotice("Hold works during a call");
    else if (!current->onHold)
        softphoneHold(engine, current->callId);
    else
        softphoneResume(engine, current->callId);
    platform->stateChanged();
}

void PhoneCore::transfer() {
    const CallLine* current = lines[currentLine].get();
    if (!current || current->state != kConnected) {
        showNotice("Transfer works during a call");
    } else if (!transferMode) {
        transferMode = true;
        dialString.clear();
        showNotice("Type the number, then press Transfer again (Hang up cancels)");
    } else if (dialString.empty()) {
        showNotice("Type the number to transfer to");
    } else if (softphoneTransfer(engine, current->callId, dialString.c_str()) != 1) {
        // No REFER went out: the user keeps the number and may try again or
        // cancel with Hang up.
        showNotice("Transfer failed: cannot transfer to " + dialString);
    } else {
        showNotice("Transferring to " + dialString + "...");
        dialString.clear();
        transferMode = false;
    }
    platform->stateChanged();
}

void PhoneCore::toggleRecording() {
    if (recording) {
        softphoneStopRecording(engine);
        return;
    }
    int connected = -1;
    for (int slot = 0; slot < 2 && connected < 0; ++slot)
        if (lines[slot] && lines[slot]->state == kConnected) connected = slot;
    if (connected < 0) {
        showNotice("Recording works during a call");
        platform->stateChanged();
        return;
    }
    const std::string folder = platform->recordingsFolder();
    // Without a folder the file would land in the current folder.
    if (folder.empty()) {
        showNotice("Cannot start recording");
        platform->stateChanged();
        return;
    }
    createFolders(folder);
    const CallLine& source = lines[currentLine] ? *lines[currentLine] : *lines[connected];
    const std::string file = "call_" + localStamp(now()) + "_" + fileSafe(source.number) + ".wav";
    const std::string path = joinPath(folder, file);
    if (softphoneStartRecording(engine, path.c_str()) != 1) showNotice("Cannot start recording");
    platform->stateChanged();
}

void PhoneCore::callVoicemail() {
    std::string number = store.loadAccount().voicemail;
    if (number.empty()) number = voicemailAccount;
    if (number.empty()) {
        showNotice("Set the voicemail number under Options");
        platform->stateChanged();
        return;
    }
    if (lines[currentLine]) {
        if (!lines[0]) {
            currentLine = 0;
        } else if (!lines[1]) {
            currentLine = 1;
        } else {
            showNotice("Both lines are busy");
            platform->stateChanged();
            return;
        }
    }
    dial(number);
    platform->stateChanged();
}

void PhoneCore::toggleAudioTest() {
    audioTest = !audioTest;
    softphoneAudioTest(engine, audioTest ? 1 : 0, 300);
    showNotice(audioTest ? "Audio test: speak to hear yourself" : "Audio test off");
    platform->stateChanged();
}

void PhoneCore::setMicMuted(bool muted) {
    micMuted = muted;
    softphoneSetMicMuted(engine, muted ? 1 : 0);
    platform->stateChanged();
}

void PhoneCore::setSpeakerMuted(bool muted) {
    speakerMuted = muted;
    softphoneSetSpeakerMuted(engine, muted ? 1 : 0);
    platform->stateChanged();
}

void PhoneCore::setMicLevel(int level) {
    settings.micLevel = std::clamp(level, 0, 100);
    softphoneSetMicGain(engine, static_cast<float>(settings.micLevel) / 50.0f);
    store.saveSettings(settings);
}

void PhoneCore::selectLine(int line) {
    if (line != 0 && line != 1) return;
    if (line != currentLine) {
        currentLine = line;
        dtmfDigits.clear();
        transferMode = false;
    }
    const CallLine* selected = lines[currentLine].get();
    if (selected && selected->state == kConnected && selected->onHold) softphoneResume(engine, selected->callId);
    platform->stateChanged();
}

void PhoneCore::answerCall(int callId) {
    const int slot = slotOf(callId);
    if (slot < 0) return;
    currentLine = slot;
    if (lines[slot]->state == kIncoming) answer(*lines[slot]);
    dialString.clear();
    transferMode = false;
    platform->stateChanged();
}

void PhoneCore::answer(CallLine& line) {
    line.answerAsked = true;
    softphoneAnswer(engine, line.callId);
}

void PhoneCore::declineCall(int callId) {
    CallLine* line = findLine(callId);
    if (!line || line->state != kIncoming) return;
    line->declined = true;
    softphoneReject(engine, callId);
}

} // namespace velphone
