#pragma once
// The phone page: laid out in DIPs and drawn with Direct2D from a fresh view
// state on every paint; presses, long presses and slider drags act on the core.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/PhoneViewState.h"
#include "desktop/view/PhoneLayout.h"

namespace velphone {

class PhoneCore;
class Renderer;

// What the phone page reads and drives of the phone core. PhoneView made
// from a PhoneCore uses the core itself; tests give their own.
// Thread: UI thread.
class PhoneViewCore {
public:
    virtual ~PhoneViewCore() = default;
    virtual PhoneViewState viewState() = 0;
    virtual void pressDigit(char digit) = 0;
    virtual void backspace() = 0;
    virtual void clearDialString() = 0;
    virtual void selectLine(int line) = 0;
    virtual void toggleRecording() = 0;
    virtual void callVoicemail() = 0;
    virtual void callOrAnswer() = 0;
    virtual void hangUp() = 0;
    virtual void toggleHold() = 0;
    virtual void transfer() = 0;
    virtual void setSpeakerMuted(bool muted) = 0;
    virtual void setMicMuted(bool muted) = 0;
    // The microphone level while its slider is dragged: heard at once, not saved.
    virtual void previewMicLevel(int level) = 0;
    // The level the drag ended on: stored and saved.
    virtual void setMicLevel(int level) = 0;
};

// Thread: UI thread only.
// Owner: App. The renderer and the core are not owned (a PhoneView made from
// a PhoneCore owns only the small adapter onto it).
class PhoneView : public PhoneLayout {
public:
    PhoneView(Renderer* renderer, PhoneCore* core);
    PhoneView(Renderer* renderer, PhoneViewCore* core);
    ~PhoneView();
    PhoneView(const PhoneView&) = delete;
    PhoneView& operator=(const PhoneView&) = delete;

    void paint();
    // Whether the page now looks different from the last paint (the core's
    // state, and the clock and date while nothing is typed): the tick asks
    // twice a second and mostly nothing moved.
    bool looksStale();

    int32_t hitTest(float x, float y);
    bool buttonDown(float x, float y);
    void mouseMove(float x, float y);
    void buttonUp(float x, float y);
    void longPress();
    void cancelPress();
    void refreshVolume();
    void dragSlider(int32_t item, float x);

    Renderer* renderer = nullptr;
    PhoneViewCore* core = nullptr;
    std::function<void()> onBook, onOptions, onAdvanced;
    std::function<int()> getSpeakerVolume;
    std::function<void(int)> setSpeakerVolume;
    // Milliseconds since 1970 for the clock and date; the system clock unless
    // a test sets its own.
    std::function<int64_t()> now;

    int32_t speakerVolume = 0;
    int32_t micLevel = 50;
    int32_t pressed = -1;
    bool pressedInside = false;
    bool longPressFired = false;
    // Call, Hang up, Hold and Transfer as last painted.
    bool enabled[4] = {true, false, false, false};

private:
    void drawLineButton(int line, const PhoneViewState& state);
    void drawRoundButton(int32_t item, int32_t icon, Rgb top, Rgb bottom, Rgb border, Rgb iconColour,
                         float iconFraction, bool enabled, float borderWidth);
    void drawToggle(int32_t item, int32_t icon, bool active);
    void drawSlider(int32_t item, const D2D1_RECT_F& track, int32_t value);
    void drawNumber(const std::string& number);
    void runAction(int32_t item);
    // Ends a microphone drag: the level it ended on is saved once.
    void endMicDrag();
    // The clock and date the idle display shows at ms, as one text.
    static std::string timeTexts(int64_t ms);
    int64_t currentMs() const;

    std::unique_ptr<PhoneViewCore> ownedCore;
    std::optional<PhoneViewState> painted;
    // The clock and date texts of the last paint; empty while a number showed.
    std::string paintedTime;
    // The microphone level when its drag began, to save only a change.
    int32_t micLevelAtPress = -1;
};

} // namespace velphone
