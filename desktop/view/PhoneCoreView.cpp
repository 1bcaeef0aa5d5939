// PhoneView on the real phone core. Kept apart so that the view's tests link
// without the core.
#include "app/core/PhoneCore.h"
#include "desktop/shell/ShellRules.h"
#include "desktop/view/PhoneView.h"
#include "engine/flat/Softphone.h"

namespace velphone {
namespace {

// Passes each call of the page straight on to the PhoneCore. The exception is previewMicLevel,
// which goes to the core's engine and leaves the stored level alone.
class CoreAdapter final : public PhoneViewCore {
public:
    explicit CoreAdapter(PhoneCore* core) : core(core) {}

    PhoneViewState viewState() override { return core->viewState(); }
    void pressDigit(char digit) override
    {
        core->pressDigit(digit);
    }
    void backspace() override { core->backspace(); }
    void clearDialString() override { core->clearDialString(); }
    void selectLine(int line) override { core->selectLine(line); }
    void toggleRecording() override { core->toggleRecording(); }
    void callVoicemail() override { core->callVoicemail(); }
    void callOrAnswer() override { core->callOrAnswer(); }
    void hangUp() override { core->hangUp(); }
    void toggleHold() override { core->toggleHold(); }
    void transfer() override { core->transfer(); }
    void setSpeakerMuted(bool muted) override { core->setSpeakerMuted(muted); }
    void setMicMuted(bool muted) override { core->setMicMuted(muted); }
    void previewMicLevel(int level) override
    {
        // Without an engine the preview does nothing. Level 50 gives gain 1.0, 0 gives silence and
        // 100 gives 2.0.
        if (SoftphoneHandle* engine = core->engineHandle())
            softphoneSetMicGain(engine, static_cast<float>(level) / 50.0f);
    }
    void setMicLevel(int level) override { core->setMicLevel(level); }

private:
    PhoneCore* core;
};

} // namespace

PhoneView::PhoneView(Renderer* renderer, PhoneCore* phoneCore)
    : renderer(renderer), ownedCore(std::make_unique<CoreAdapter>(phoneCore))
{
    // Set in the body because core is declared before ownedCore: in the initialiser list it would
    // be set first, while ownedCore is not yet built. The PhoneCore itself stays the caller's and
    // must outlive the view.
    core = ownedCore.get();
}

} // namespace velphone
