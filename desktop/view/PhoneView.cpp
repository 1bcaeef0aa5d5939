/*
 * Turns pointer input on the phone page into calls on the core and the callbacks. buttonDown
 * remembers the item pressed, mouseMove follows it, and buttonUp runs its action only when the
 * pointer is still on the same item and no long press has acted. Sliders differ: they act while
 * dragged, wherever the pointer goes, and the microphone level is saved at the end. cancelPress
 * ends a press without running a button's action.
 */
#include "desktop/view/PhoneView.h"

namespace velphone {

PhoneView::PhoneView(Renderer* renderer, PhoneViewCore* core) : renderer(renderer), core(core) {}

PhoneView::~PhoneView() = default;

int32_t PhoneView::hitTest(float x, float y)
{
    // The state now, not the one last painted: input is taken before a
    // pending repaint, so a click just after a call ended or a number was
    // picked would otherwise meet the keys as they were.
    const PhoneViewState state = core->viewState();
    // The order must match items ItemCall to ItemTransfer, as the layout's hitTest indexes it by
    // distance from ItemCall.
    const bool now[4] = {state.canCall, state.hasCall, state.canHold, state.canTransfer};
    return PhoneLayout::hitTest(x, y, state.display.empty(), now);
}

bool PhoneView::buttonDown(float x, float y)
{
    const int32_t i = hitTest(x, y);
    if (i < 0)
        return false;
    pressed = i;
    pressedInside = true;
    longPressFired = false;
    // Taken before dragSlider below, which may already change micLevel at the press.
    if (i == ItemMicLevel)
        micLevelAtPress = micLevel;
    if (i == ItemSpeakerVolume || i == ItemMicLevel)
        dragSlider(i, x);
    return true;
}

void PhoneView::mouseMove(float x, float y)
{
    if (pressed < 0)
        return;
    if (pressed == ItemSpeakerVolume || pressed == ItemMicLevel)
        dragSlider(pressed, x);
    else
        pressedInside = hitTest(x, y) == pressed;
}

void PhoneView::longPress()
{
    // Acts at most once a press, and not while the pointer is off the item.
    if (pressed < 0 || !pressedInside || longPressFired)
        return;
    if (pressed == ItemKeyZero) {
        // Keeps buttonUp from also typing the plain 0 after the plus.
        longPressFired = true;
        core->pressDigit('+');
    } else if (pressed == ItemBackspace) {
        longPressFired = true;
        core->clearDialString();
    }
}

void PhoneView::buttonUp(float x, float y)
{
    const int32_t p = pressed;
    // Cleared before any action runs, so code called from here already finds no press under way.
    pressed = -1;
    if (p < 0)
        return;
    if (p == ItemSpeakerVolume || p == ItemMicLevel) {
        // The release point counts too, so the last value is set before endMicDrag compares and
        // saves it.
        dragSlider(p, x);
        if (p == ItemMicLevel)
            endMicDrag();
        return;
    }
    if (!longPressFired && hitTest(x, y) == p)
        runAction(p);
}

void PhoneView::cancelPress()
{
    const int32_t p = pressed;
    pressed = -1;
    pressedInside = false;
    // A cancelled drag still saves: the level has already been previewed, and it is not put back.
    if (p == ItemMicLevel)
        endMicDrag();
}

void PhoneView::endMicDrag()
{
    // -1 means no drag is open. A drag that returns to its starting level saves nothing.
    if (micLevelAtPress >= 0 && micLevel != micLevelAtPress)
        core->setMicLevel(micLevel);
    micLevelAtPress = -1;
}

void PhoneView::refreshVolume()
{
    if (getSpeakerVolume)
        speakerVolume = getSpeakerVolume();
}

void PhoneView::dragSlider(int32_t item, float x)
{
    if (item == ItemSpeakerVolume) {
        const int32_t v = sliderValue(speakerTrack, x);
        // Pointer moves within the same step do not set the volume again.
        if (v != speakerVolume) {
            speakerVolume = v;
            if (setSpeakerVolume)
                setSpeakerVolume(v);
        }
    } else if (item == ItemMicLevel) {
        const int32_t v = sliderValue(micTrack, x);
        if (v != micLevel) {
            micLevel = v;
            // Heard at once; saved once when the drag ends.
            core->previewMicLevel(v);
        }
    }
}

void PhoneView::runAction(int32_t item)
{
    if (item >= ItemKeyFirst && item <= ItemKeyLast) {
        core->pressDigit(kKeyLabels[item]);
        return;
    }
    switch (item) {
    case ItemBackspace:
        core->backspace();
        break;
    case ItemLine1:
        core->selectLine(0);
        break;
    case ItemLine2:
        core->selectLine(1);
        break;
    case ItemBook:
        if (onBook)
            onBook();
        break;
    case ItemOptions:
        if (onOptions)
            onOptions();
        break;
    case ItemRecord:
        core->toggleRecording();
        break;
    case ItemVoicemail:
        core->callVoicemail();
        break;
    case ItemAdvanced:
        if (onAdvanced)
            onAdvanced();
        break;
    case ItemCall:
        core->callOrAnswer();
        break;
    case ItemHangUp:
        core->hangUp();
        break;
    case ItemHold:
        core->toggleHold();
        break;
    case ItemTransfer:
        core->transfer();
        break;
    case ItemSpeakerMute:
        // The new value is the opposite of the core's state now, not of what was last painted.
        core->setSpeakerMuted(!core->viewState().speakerMuted);
        break;
    case ItemMicMute:
        core->setMicMuted(!core->viewState().micMuted);
        break;
    default:
        break;
    }
}

} // namespace velphone
