// The two line slots: what each engine event does to them, the incoming-call
// rules (do not disturb, both lines busy, automatic answer), the call log
// entries made from lines, the alert of the host and the 500 ms tick.

#include "app/core/PhoneCore.h"

#include <memory>
#include <utility>

#include "app/store/SipUserPart.h"

namespace velphone {

using namespace line_state;

namespace {

constexpr int64_t kAutoAnswerDelayMs = 1500;
// The SIP log's size is looked at every 120 ticks of 500 ms: once a minute.
constexpr int32_t kSipLogCheckTicks = 120;
// A data file whose save failed is written again every 4 ticks: every 2 s,
// not each time, since every try flushes a whole file to the disk.
constexpr int32_t kSaveRetryTicks = 4;

// A call the person took on another phone was answered, not missed.
int32_t logKind(const CallLine& line) {
    if (!line.incoming) return CallLogOutgoing;
    return line.answeredAt > 0 || line.answeredElsewhere ? CallLogIncoming : CallLogMissed;
}

} // namespace

CallLine* PhoneCore::findLine(int callId) {
    const int slot = slotOf(callId);
    return slot < 0 ? nullptr : lines[slot].get();
}

int PhoneCore::slotOf(int callId) const {
    for (int slot = 0; slot < 2; ++slot)
        if (lines[slot] && lines[slot]->callId == callId) return slot;
    return -1;
}

void PhoneCore::onEvent(const EngineEvent& event) {
    switch (event.type) {
    case SoftphoneEventRegistration:
        regState = event.value1;
        regCode = event.value2;
        regReason = event.text1;
        break;
    case SoftphoneEventIncomingCall:
        onIncomingCall(event.callId, event.text1, event.text2,
                       (event.flags & SoftphoneIncomingFromAccountServer) != 0, event.replacesCallId);
        break;
    case SoftphoneEventCallState:
        if (CallLine* line = findLine(event.callId); line && (event.flags & SoftphoneCallAnsweredElsewhere) != 0)
            line->answeredElsewhere = true;
        onCallState(event.callId, event.value1, event.value2, event.text1, event.text2);
        break;
    case SoftphoneEventCallUpdated:
        if (CallLine* line = findLine(event.callId)) {
            line->onHold = (event.flags & 1) != 0;
            line->heldByPeer = (event.flags & 2) != 0;
            line->srtp = (event.flags & 4) != 0;
        }
        break;
    case SoftphoneEventDtmf:
        showNotice(std::string("DTMF received: ") + event.digit);
        break;
    case SoftphoneEventMessage:
        platform->messageReceived(sipUserPart(event.text1), event.text2);
        break;
    case SoftphoneEventTransfer: {
        const int status = event.value2;
        const bool final = (event.flags & 1) != 0;
        // A subscription that ended with no final status leaves the outcome open.
        if (status < 200 && final)
            showNotice("Transfer outcome unknown");
        else if (status < 200)
            showNotice("Transferring... (" + std::to_string(status) + ")");
        else if (status < 300)
            showNotice("Transfer completed");
        else
            showNotice("Transfer failed (" + std::to_string(status) + ")");
        break;
    }
    case SoftphoneEventAudioError:
        showNotice("Audio error: " + event.text1);
        break;
    case SoftphoneEventVoicemail:
        voicemailWaiting = (event.flags & 1) != 0;
        voicemailNew = event.value2;
        voicemailAccount = event.text1;
        if (voicemailWaiting)
            showNotice("Voicemail: " + std::to_string(event.value2) + " new, " + std::to_string(event.value1) +
                       " old");
        break;
    case SoftphoneEventRecording:
        recording = event.value1 == 1;
        recordingPath = recording ? event.text1 : std::string();
        if (recording) {
            for (auto& slot : lines)
                if (slot) slot->recordingPath = recordingPath;
        } else if (event.value2 == SoftphoneRecordingWriteError) {
            showNotice("Recording stopped: cannot write the file");
        } else if (event.value2 == SoftphoneRecordingSizeLimit) {
            showNotice("Recording stopped: the file reached its size limit");
        } else {
            showNotice("Recording saved");
        }
        break;
    default:
        break;
    }
    updateAttention();
    platform->stateChanged();
}

void PhoneCore::onIncomingCall(int callId, const std::string& remoteUri, const std::string& displayName,
                               bool fromAccountServer, int replacesCallId) {
    const std::string number = sipUserPart(remoteUri);
    const std::string name = displayName.empty() ? contacts.nameFor(remoteUri) : displayName;
    const std::string& caller = name.empty() ? number : name;
    auto freshLine = [&] {
        auto fresh = std::make_unique<CallLine>();
        fresh->callId = callId;
        fresh->incoming = true;
        fresh->fromAccountServer = fromAccountServer;
        fresh->number = number;
        fresh->address = remoteUri;
        fresh->name = name;
        fresh->state = kIncoming;
        fresh->startedAt = now();
        if (recording) fresh->recordingPath = recordingPath;
        return fresh;
    };

    // RFC 3891: a call that replaces one of ours is no new call. The engine
    // answers it by itself; it takes its line over once it connects, so no
    // do not disturb, busy lines, alert or automatic answer apply to it.
    if (replacesCallId > 0) {
        if (CallLine* replaced = findLine(replacesCallId)) {
            replaced->successor = freshLine();
            replaced->successor->replaces = replacesCallId;
            return;
        }
        // The replaced call has no line (any more): the new one takes a free
        // slot, which is the one the replaced call left when it had one.
        const int other = 1 - currentLine;
        const int slot = !lines[currentLine] ? currentLine : !lines[other] ? other : -1;
        if (slot < 0) {
            // Answered already, it would talk on no line.
            softphoneHangup(engine, callId);
            showNotice("Both lines busy: rejected " + caller);
            return;
        }
        lines[slot] = freshLine();
        lines[slot]->replaces = replacesCallId;
        const CallLine* current = lines[currentLine].get();
        if (!current || current->state != kConnected || current->onHold) currentLine = slot;
        return;
    }

    // While the account has servers, the person's calls come through them.
    // A call straight from anyone that is refused before it rang is as
    // likely a scanner's, whose sweeps send hundreds: logged, they would push
    // the person's calls out of the recent calls and rewrite the file for
    // each, so they leave neither an entry nor a notice.
    const bool unlisted = !fromAccountServer && running && (!running->domain.empty() || !running->proxy.empty());
    auto refuse = [&](const char* notice) {
        softphoneReject(engine, callId);
        if (unlisted) return;
        CallLogEntry entry;
        entry.number = number;
        entry.address = remoteUri;
        entry.name = name;
        entry.kind = CallLogMissed;
        entry.startedAt = now();
        callLog.add(entry);
        showNotice(notice + caller);
    };
    if (settings.dnd) {
        refuse("Do not disturb: rejected ");
        return;
    }
    const int other = 1 - currentLine;
    int slot = !lines[currentLine] ? currentLine : !lines[other] ? other : -1;
    // A call the account's servers bring is the person's; a call still
    // ringing that came straight from anyone may be a scanner's that never
    // ends. It gives up its line to the person's call, refused as busy, and
    // is logged as the calls refused for busy lines are. One the person chose
    // to answer is theirs: the engine may have answered it already.
    bool displacing = false;
    if (slot < 0 && fromAccountServer) {
        for (const int candidate : {currentLine, other}) {
            const CallLine& held = *lines[candidate];
            if (held.incoming && held.state == kIncoming && !held.fromAccountServer && !held.answerAsked) {
                slot = candidate;
                break;
            }
        }
        if (slot >= 0) {
            displacing = true;
            const std::unique_ptr<CallLine> displaced = std::move(lines[slot]);
            softphoneReject(engine, displaced->callId);
            logCall(*displaced);
        }
    }
    if (slot < 0) {
        refuse("Both lines busy: rejected ");
        return;
    }

    lines[slot] = freshLine();

    // The alert under way was raised for a stranger's call, which the person
    // may have set aside: their own call raises one of its own.
    if (displacing && alerting) {
        platform->stopAlerting();
        platform->incomingCall(callId, caller);
    }

    const CallLine* current = lines[currentLine].get();
    const bool talking = current && current->state == kConnected && !current->onHold;
    if (!talking) currentLine = slot;

    if (settings.autoAnswer) {
        autoAnswerCallId = callId;
        autoAnswerAt = now() + kAutoAnswerDelayMs;
    }
}

void PhoneCore::onCallState(int callId, int state, int statusCode, const std::string& reason,
                            const std::string& remoteUri) {
    // A call that ends before the call replacing it connected ends its line
    // as any call: the user agent declines the replacement, which has
    // nothing left to take over, and its end then finds no line.
    int slot = slotOf(callId);
    for (int i = 0; slot < 0 && i < 2; ++i) {
        CallLine* line = lines[i].get();
        if (!line) continue;
        if (line->replaces == callId) return;  // the replaced call's own end
        if (!line->successor || line->successor->callId != callId) continue;
        if (state == kTerminated) {
            // The replacement failed; the call it was to replace keeps its line.
            line->successor.reset();
            return;
        }
        handOver(i);
        slot = i;
    }
    if (slot < 0) {
        if (state == kTerminated) return;
        slot = !lines[0] ? 0 : !lines[1] ? 1 : -1;
        if (slot < 0) return;
        // A call the engine made by itself, such as the new call of a
        // transfer the peer asked for.
        auto fresh = std::make_unique<CallLine>();
        fresh->callId = callId;
        fresh->number = sipUserPart(remoteUri);
        fresh->address = remoteUri;
        fresh->name = contacts.nameFor(remoteUri);
        fresh->startedAt = now();
        if (recording) fresh->recordingPath = recordingPath;
        lines[slot] = std::move(fresh);
    }
    CallLine& line = *lines[slot];
    line.state = state;
    if (state == kConnected) {
        if (line.answeredAt == 0) line.answeredAt = now();
        return;
    }
    if (state != kTerminated) return;

    logCall(line);
    if (logKind(line) == CallLogMissed && !line.declined && !line.replacingUnanswered())
        platform->missedCall(line.caller());
    lines[slot].reset();
    if (slot == currentLine) {
        dtmfDigits.clear();
        transferMode = false;
    }
    if (statusCode < 300 || reason.empty())
        showNotice("Call ended");
    else
        showNotice("Call ended: " + std::to_string(statusCode) + " " + reason);
    if (!lines[currentLine]) {
        if (lines[0])
            currentLine = 0;
        else if (lines[1])
            currentLine = 1;
    }
}

void PhoneCore::handOver(int slot) {
    const std::unique_ptr<CallLine> replaced = std::move(lines[slot]);
    lines[slot] = std::move(replaced->successor);
    logCall(*replaced);
    // What was typed for the replaced call is not for the new one.
    if (slot == currentLine) {
        dtmfDigits.clear();
        transferMode = false;
    }
}

void PhoneCore::logCall(const CallLine& line) {
    // A call that came to replace another and never connected was no call
    // of the person's.
    if (line.replacingUnanswered()) return;
    CallLogEntry entry;
    entry.number = line.number;
    entry.address = line.address;
    entry.name = line.name;
    entry.kind = logKind(line);
    entry.startedAt = line.startedAt;
    entry.duration = line.answeredAt > 0 ? static_cast<int32_t>((now() - line.answeredAt) / 1000) : 0;
    if (entry.duration < 0) entry.duration = 0;
    entry.recordingPath = line.recordingPath;
    callLog.add(entry);
}

void PhoneCore::updateAttention() {
    const CallLine* ringing = nullptr;
    for (const auto& slot : lines) {
        if (slot && slot->state == kIncoming && !slot->replacingUnanswered()) {
            ringing = slot.get();
            break;
        }
    }
    if (ringing) {
        if (!alerting) {
            alerting = true;
            platform->incomingCall(ringing->callId, ringing->caller());
        }
    } else if (alerting) {
        alerting = false;
        platform->stopAlerting();
    }
}

void PhoneCore::tick() {
    blinkOn = !blinkOn;
    ++tickCount;
    if (tickCount % kSipLogCheckTicks == 0 && settings.logToFile) checkSipLog();
    if (tickCount % kSaveRetryTicks == 0) {
        // Settings that could not be read are read again also when no change
        // waits to be saved: Do Not Disturb must not stay off meanwhile.
        if (store.unsaved(kSettingsFile) || store.rejoinSettings(settings)) store.saveSettings(settings);
        saveUnsavedLists();
    }
    if (autoAnswerCallId > 0 && autoAnswerAt <= now()) {
        const int slot = slotOf(autoAnswerCallId);
        if (slot >= 0 && lines[slot]->state == kIncoming) {
            currentLine = slot;
            answer(*lines[slot]);
        }
        autoAnswerCallId = -1;
    }
    platform->stateChanged();
}

} // namespace velphone
