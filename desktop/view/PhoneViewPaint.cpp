/*
 * Draws the phone page and decides when it needs drawing again. paint takes one view state and one
 * time, keeps both for looksStale to compare with, and draws from back to front using the
 * rectangles PhoneLayout has computed. The draw helpers add the look of a press from pressed and
 * pressedInside. paint also writes members that input handling shares: enabled, and micLevel while
 * that slider is not being dragged.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/PhoneCore.h"
#include "app/core/TimeText.h"
#include "app/platform/TextConversion.h"
#include "desktop/render/PathData.h"
#include "desktop/render/Renderer.h"
#include "desktop/view/DetailFit.h"
#include "desktop/view/PhoneView.h"

namespace velphone {
namespace {

constexpr Rgb kNavy{11, 37, 69};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kKeyBorder{58, 110, 165};
constexpr Rgb kRoundBorder{70, 110, 170};
constexpr Rgb kPaleTop{250, 252, 255};
constexpr Rgb kPaleBottom{190, 212, 240};
constexpr Rgb kRed{229, 57, 53};
constexpr Rgb kTeal{0, 137, 123};
const wchar_t* const kUi = L"Segoe UI";
const wchar_t* const kMono = L"Consolas";

D2D1_RECT_F inset(const D2D1_RECT_F& r, float by)
{
    return D2D1_RECT_F{r.left + by, r.top + by, r.right - by, r.bottom - by};
}

} // namespace

// Both texts go into one string, so one comparison in looksStale notices a change of either the
// minute or the date.
std::string PhoneView::timeTexts(int64_t ms) { return clockText(ms) + "\n" + dateText(ms); }

int64_t PhoneView::currentMs() const
{
    // An empty now falls back to the system clock.
    return now ? now() : nowMs();
}

bool PhoneView::looksStale()
{
    // Nothing has been painted yet, so there is nothing to compare with.
    if (!painted)
        return true;
    const PhoneViewState state = core->viewState();
    // Compares the core's state only. A change of pressed or speakerVolume is not noticed here, so
    // whoever changes those must ask for the repaint.
    if (!looksAlike(*painted, state))
        return true;
    // The idle display draws the clock: a new minute is a new page.
    return state.display.empty() && timeTexts(currentMs()) != paintedTime;
}

void PhoneView::paint()
{
    // Leaves before painted is set, so looksStale goes on comparing with the last page that had a
    // target to draw on.
    ID2D1HwndRenderTarget* target = renderer ? renderer->currentTarget() : nullptr;
    if (!target)
        return;
    // Read once, so that all parts of the page show the same moment even if the core moves on.
    const PhoneViewState state = core->viewState();
    painted = state;
    const int64_t ms = currentMs();
    // The same ms is drawn further down. Reading the clock twice could store one minute and show
    // another, and looksStale would then miss the difference.
    paintedTime = state.display.empty() ? timeTexts(ms) : std::string();
    const float s = contentWidth;
    const D2D1_COLOR_F navy = toColour(kNavy);

    // 1. Background.
    renderer->fillShape(D2D1_RECT_F{0, 0, width, height}, Rgb{205, 228, 253}, Rgb{108, 152, 216}, 0, false, 0, Rgb{});

    // 2. Logo, with rounded corners.
    if (ID2D1Bitmap* picture = renderer->image(201)) {
        // The corner radius is 18% of the logo's height: 9 for a logo 50 high.
        const float radius = 0.18f * (logo.bottom - logo.top);
        Renderer::Com<ID2D1RoundedRectangleGeometry> mask;
        Renderer::Com<ID2D1Layer> layer;
        // Both the mask and the layer are needed to clip the picture; if either cannot be made,
        // the logo is left out and the rest of the page is still drawn.
        if (SUCCEEDED(renderer->factory()->CreateRoundedRectangleGeometry(D2D1::RoundedRect(logo, radius, radius),
                                                                          &mask)) &&
            SUCCEEDED(target->CreateLayer(nullptr, &layer))) {
            // What is drawn up to PopLayer is clipped to the rounded mask. Each push needs its pop
            // before the target's drawing ends, so nothing may leave this block in between.
            target->PushLayer(D2D1::LayerParameters(D2D1::InfiniteRect(), mask.Get()), layer.Get());
            target->DrawBitmap(picture, logo, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR);
            target->PopLayer();
        }
    }

    // 3. Title.
    renderer->drawText(L"Velmora Phone", D2D1_RECT_F{logo.right + s * 0.035f, header.top, header.right, header.bottom},
                       renderer->textFormat(s * 0.052f, 700, kUi), navy, DWRITE_TEXT_ALIGNMENT_LEADING,
                       DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);

    // 4. Display panel.
    renderer->fillShape(display, Rgb{222, 239, 255}, Rgb{142, 193, 245}, 14, false, 2, Rgb{58, 110, 165});

    // 5. Status line and badges.
    const float h1 = s * 0.036f * 1.4f;
    // Stays 0 without badges, which lets the status line use the full width.
    float badgesWidth = 0;
    if (!state.badges.empty()) {
        IDWriteTextFormat* bold = renderer->textFormat(s * 0.036f, 700, kUi);
        const std::wstring badges = utf8ToWide(state.badges);
        // Measured before the status line is drawn, because the badges take their room first and
        // the status gets what is left.
        badgesWidth = renderer->measureText(badges, bold);
        renderer->drawText(badges,
                           D2D1_RECT_F{displayText.right - badgesWidth, displayText.top, displayText.right,
                                       displayText.top + h1},
                           bold, navy, DWRITE_TEXT_ALIGNMENT_TRAILING, DWRITE_PARAGRAPH_ALIGNMENT_NEAR, false);
    }
    // Keeps 8 free between the status and the badges. With a text area ending at 500 and badges 60
    // wide, the status ends at 432.
    const float statusRight = displayText.right - (state.badges.empty() ? badgesWidth : badgesWidth + 8);
    renderer->drawText(utf8ToWide(state.status),
                       D2D1_RECT_F{displayText.left, displayText.top, statusRight, displayText.top + h1},
                       renderer->textFormat(s * 0.036f, 400, kUi), navy, DWRITE_TEXT_ALIGNMENT_LEADING,
                       DWRITE_PARAGRAPH_ALIGNMENT_NEAR, false);

    // 6. Detail, at most three lines. Each row keeps to display lines of its
    // own, a long caller cut short, so a long name cannot push the other line
    // or the notice out; lines left over go first to the row of a ringing line
    // (a person must see who calls), then to the other line's row, then to
    // the notice.
    const float detailTop = displayText.top + h1 + 4;
    // Room for three lines of this font at 1.36 times its size, cut off at the bottom of the text
    // area. At a content width of 600 that is about 112.6.
    const float detailBottom = std::min(detailTop + s * 3 * 0.046f * 1.36f, displayText.bottom);
    IDWriteTextFormat* detailFont = renderer->textFormat(s * 0.046f, 400, kUi);
    // The shown line's row comes first, then the other line's.
    std::vector<bool> ringing(state.rows.size());
    // Only the first two rows belong to lines; a row after them keeps false and gets no
    // preference.
    for (size_t i = 0; i < state.rows.size() && i < 2; ++i) {
        const int32_t line = i == 0 ? state.currentLine : 1 - state.currentLine;
        // The range is tested before lineBadges is indexed, so a currentLine outside 0 and 1 marks
        // no row as ringing.
        ringing[i] = line >= 0 && line < 2 && state.lineBadges[line] == LineBadgeIncoming;
    }
    const float detailWidth = displayText.right - displayText.left;
    // Measures with the font and width used for the drawing below. If either differed, the line
    // counts would no longer match what is drawn and a row could be pushed out.
    const std::wstring detail = fittedDetail(state.rows, detailBottom - detailTop,
                                             [&](const std::wstring& text) {
                                                 const DWRITE_TEXT_METRICS m =
                                                     renderer->measureWrapped(text, detailFont, detailWidth);
                                                 // A word wider than the display may stay unbroken
                                                 // and run past its edge: no number of lines holds it.
                                                 const bool overruns = m.width > detailWidth + 0.5f;
                                                 // SIZE_MAX is more than any row can be given, so
                                                 // fittedDetail cuts the caller short until the text
                                                 // stays inside the width.
                                                 return WrappedSize{overruns ? SIZE_MAX : m.lineCount, m.height};
                                             },
                                             ringing);
    renderer->drawText(detail, D2D1_RECT_F{displayText.left, detailTop, displayText.right, detailBottom}, detailFont,
                       navy, DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_NEAR, true);

    // 7 and 8. The date and clock while nothing is typed, else the number.
    if (state.display.empty()) {
        const D2D1_COLOR_F dim = toColour(kNavy, 0.7f);
        const float h2 = s * 0.042f * 1.4f;
        // The date takes the bottom line of the text area, and the clock's band ends where the
        // date begins, so the two are placed upwards from the bottom.
        const D2D1_RECT_F dateLine{displayText.left, displayText.bottom - h2, displayText.right, displayText.bottom};
        renderer->drawText(utf8ToWide(dateText(ms)), dateLine, renderer->textFormat(s * 0.042f, 400, kUi), dim,
                           DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);
        const float band = s * 0.12f * 1.3f;
        const float shift = s * 0.006f;
        // Aligned to the bottom of its band, which keeps the clock next to the date however tall
        // the display grows.
        renderer->drawText(utf8ToWide(clockText(ms)),
                           D2D1_RECT_F{displayText.left - shift, dateLine.top - band, displayText.right - shift,
                                       dateLine.top},
                           renderer->textFormat(s * 0.12f, 300, kUi), dim, DWRITE_TEXT_ALIGNMENT_LEADING,
                           DWRITE_PARAGRAPH_ALIGNMENT_FAR, false);
    } else {
        drawNumber(state.display);
    }

    // 9. Line buttons.
    drawLineButton(0, state);
    drawLineButton(1, state);

    // 10. Round buttons of the line row and the right block, and the badge.
    const bool recordLit = state.recording && state.blinkOn;
    drawRoundButton(ItemBook, IconList, kPaleTop, kPaleBottom, kRoundBorder, Rgb{92, 107, 192}, 0.5f, true, 1.5f);
    drawRoundButton(ItemOptions, IconCog, kPaleTop, kPaleBottom, kRoundBorder, Rgb{176, 135, 0}, 0.5f, true, 1.5f);
    // While recording, only the top colour follows the blink. The bottom stays red in both phases,
    // so the button never looks idle during a recording.
    drawRoundButton(ItemRecord, IconRecord, recordLit ? Rgb{255, 205, 210} : kPaleTop,
                    state.recording ? Rgb{239, 154, 154} : kPaleBottom, kRoundBorder, kRed, 0.5f, true, 1.5f);
    drawRoundButton(ItemVoicemail, IconEnvelope, state.voicemailWaiting ? Rgb{255, 241, 118} : kPaleTop,
                    state.voicemailWaiting ? Rgb{251, 192, 45} : kPaleBottom, kRoundBorder, Rgb{141, 110, 0}, 0.5f,
                    true, 1.5f);
    drawRoundButton(ItemAdvanced, IconCheckBox, state.autoAnswerOrDnd ? Rgb{200, 230, 201} : kPaleTop,
                    state.autoAnswerOrDnd ? Rgb{129, 199, 132} : kPaleBottom, kRoundBorder, Rgb{46, 125, 50}, 0.5f,
                    true, 1.5f);
    // Messages can be waiting without a known count above zero; then the button is lit but carries
    // no badge.
    if (state.voicemailWaiting && state.voicemailNew > 0) {
        renderer->fillShape(badge, kRed, kRed, 0, true, 0, Rgb{});
        // 99 is shown in full and 100 becomes "99+", so the text is never longer than three
        // characters.
        const std::wstring count = state.voicemailNew >= 100 ? L"99+" : std::to_wstring(state.voicemailNew);
        const D2D1_RECT_F& vm = items[ItemVoicemail];
        renderer->drawText(count, badge, renderer->textFormat((vm.right - vm.left) * 0.22f, 700, kUi),
                           toColour(kWhite), DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);
    }

    // 11. The keys.
    for (int32_t i = ItemKeyFirst; i <= ItemKeyLast; ++i) {
        const D2D1_RECT_F& r = items[i];
        // A key looks pressed only while the pointer is on it, which matches buttonUp: letting go
        // elsewhere types nothing.
        const bool down = pressed == i && pressedInside;
        renderer->fillShape(r, down ? Rgb{130, 180, 238} : Rgb{235, 245, 255},
                            down ? Rgb{205, 228, 253} : Rgb{160, 202, 247}, 0, true, 1, kKeyBorder);
        // The labels are plain ASCII, so widening the character is exact; the 0 ends the string.
        const wchar_t label[2] = {static_cast<wchar_t>(kKeyLabels[i]), 0};
        // The smaller of the two limits wins, so a flat key does not get a label too tall for it:
        // a key 100 by 60 gets min(36, 30), so 30.
        IDWriteTextFormat* font =
            renderer->textFormat(std::min((r.right - r.left) * 0.36f, (r.bottom - r.top) * 0.5f), 700, kUi);
        // The white copy lies one unit to the lower right and is drawn first, so the navy label
        // covers all but a light edge of it.
        const D2D1_RECT_F shadow{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
        renderer->drawText(label, shadow, font, toColour(kWhite), DWRITE_TEXT_ALIGNMENT_CENTER,
                           DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);
        renderer->drawText(label, r, font, navy, DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_PARAGRAPH_ALIGNMENT_CENTER,
                           false);
    }

    // 12. Call, Hang up, Hold and Transfer, enabled from the state.
    enabled[0] = state.canCall;
    // Indexed like the items from ItemCall on. These values only decide how the buttons look;
    // PhoneView's hitTest asks the core again.
    enabled[1] = state.hasCall;
    enabled[2] = state.canHold;
    enabled[3] = state.canTransfer;
    // The borders are derived from these, so a new bottom colour brings its darker border with it.
    const Rgb callBottom{46, 158, 62}, hangBottom{198, 40, 40}, holdBottom{230, 126, 34}, transferBottom{61, 124, 201};
    drawRoundButton(ItemCall, IconCall, Rgb{129, 217, 99}, callBottom, scaleRgb(callBottom, 0.7f), kWhite, 0.55f,
                    enabled[0], 1.5f);
    drawRoundButton(ItemHangUp, IconHangUp, Rgb{240, 112, 112}, hangBottom, scaleRgb(hangBottom, 0.7f), kWhite,
                    0.55f, enabled[1], 1.5f);
    drawRoundButton(ItemHold, IconHand, Rgb{255, 204, 128}, holdBottom, scaleRgb(holdBottom, 0.7f),
                    Rgb{120, 60, 0}, 0.55f, enabled[2], 1.5f);
    drawRoundButton(ItemTransfer, IconTransfer, Rgb{142, 197, 255}, transferBottom, scaleRgb(transferBottom, 0.7f),
                    kWhite, 0.55f, enabled[3], 1.5f);

    // 13. Mute toggles.
    drawToggle(ItemSpeakerMute, state.speakerMuted ? IconSpeakerOff : IconSpeaker, state.speakerMuted);
    // The icon shows the state as it is now, not what a press would do.
    drawToggle(ItemMicMute, state.micMuted ? IconMicOff : IconMic, state.micMuted);

    // 14. Sliders; a microphone drag shows its own value until it ends.
    if (pressed != ItemMicLevel)
        micLevel = state.micLevel;
    // The speaker's value does not come from the view state: refreshVolume or a drag has set it.
    drawSlider(ItemSpeakerVolume, speakerTrack, speakerVolume);
    drawSlider(ItemMicLevel, micTrack, micLevel);
}

// Shows the end of the number, where the last digits typed are, beside the backspace button. This
// runs only while something is typed, the same condition under which the backspace can be hit.
void PhoneView::drawNumber(const std::string& number)
{
    const D2D1_RECT_F& back = items[ItemBackspace];
    IDWriteTextFormat* mono = renderer->textFormat(contentWidth * 0.09f, 700, kMono);
    // Ends 4 before the backspace button, so the last digit does not touch it.
    const float limit = back.left - displayText.left - 4;
    // The text must be measured in the font it is drawn in, or the trimming would drop too many
    // digits or too few.
    const std::wstring shown = trimNumberFront(utf8ToWide(number), limit, [&](const std::wstring& text) {
        return renderer->measureClusters(text, mono);
    });
    // Reaches 8 above and below the button by the same amount, so the number stays centred on the
    // backspace icon.
    renderer->drawText(shown, D2D1_RECT_F{displayText.left, back.top - 8, back.left, back.bottom + 8}, mono,
                       toColour(kNavy), DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);
    const bool down = pressed == ItemBackspace && pressedInside;
    renderer->drawIcon(IconBackspace, inset(back, (back.right - back.left) * 0.18f),
                       toColour(down ? scaleRgb(kNavy, 0.6f) : kNavy));
}

// Draws the button's face and then, centred on it, a coloured ball with the line's number. line
// must be 0 or 1, since it indexes both the items and lineBadges.
void PhoneView::drawLineButton(int line, const PhoneViewState& state)
{
    const int32_t item = ItemLine1 + line;
    const D2D1_RECT_F& r = items[item];
    const bool down = pressed == item && pressedInside;
    // A press outweighs the selection, so the shown line loses its thick blue border while it is
    // held down.
    if (down)
        renderer->fillShape(r, Rgb{189, 189, 189}, Rgb{158, 158, 158}, 8, false, 1, Rgb{117, 117, 117});
    else if (line == state.currentLine)
        renderer->fillShape(r, Rgb{248, 248, 248}, Rgb{189, 189, 189}, 8, false, 3, Rgb{21, 101, 192});
    else
        renderer->fillShape(r, Rgb{248, 248, 248}, Rgb{189, 189, 189}, 8, false, 1, Rgb{117, 117, 117});

    const int32_t badgeValue = state.lineBadges[line];
    // Grey is kept for an idle line and for any badge value without a case below.
    Rgb c{150, 150, 150};
    switch (badgeValue) {
    case LineBadgeIncoming:
        c = kRed;
        break;
    case LineBadgeCalling:
        c = Rgb{251, 140, 0};
        break;
    case LineBadgeTalking:
    case LineBadgeOnHold:
        c = Rgb{67, 160, 71};
        break;
    case LineBadgeHeldByPeer:
        c = Rgb{253, 216, 53};
        break;
    default:
        break;
    }
    bool lit = true;
    // In the dark half of a blink the colour is dimmed, not removed, so the line's state can still
    // be read. It relies on blinkOn changing and the page being painted again.
    if (lineBadgeBlinks(badgeValue) && !state.blinkOn) {
        c = scaleRgb(c, 0.45f);
        lit = false;
    }
    const float s = contentWidth;
    IDWriteTextFormat* font = renderer->textFormat(s * 0.048f, 700, kUi);
    const std::wstring label = line == 0 ? L"1" : L"2";
    const float gap = s * 0.02f;
    // Ball, gap and label are centred as one group. With a ball of 25, a gap of 12 and a label 13
    // wide the group is 50, so on a button from 0 to 120 it starts at 35 and ends at 85.
    const float group = dotSize + gap + renderer->measureText(label, font);
    const float left = (r.left + r.right - group) / 2;
    const float cy = (r.top + r.bottom) / 2;
    const D2D1_RECT_F dot{left, cy - dotSize / 2, left + dotSize, cy + dotSize / 2};
    // Only a lit line that is not idle gets the lighter shade; idle and the dark half of a blink
    // use the plain colour.
    renderer->fillBall(dot, lit && badgeValue != LineBadgeIdle ? lighten(c) : c, scaleRgb(c, 0.7f),
                       scaleRgb(c, 0.5f));
    renderer->drawText(label, D2D1_RECT_F{dot.right + gap, r.top, r.right, r.bottom}, font, toColour(kNavy),
                       DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_PARAGRAPH_ALIGNMENT_CENTER, false);
}

// Draws one round button from its colours. isEnabled is about this button alone, while the member
// enabled holds the four call buttons.
void PhoneView::drawRoundButton(int32_t item, int32_t icon, Rgb top, Rgb bottom, Rgb border, Rgb iconColour,
                                float iconFraction, bool isEnabled, float borderWidth)
{
    const D2D1_RECT_F& r = items[item];
    Rgb t = top, b = bottom, edge = border, ink = iconColour;
    // Tested before the press, so a button that becomes disabled while held turns grey at once.
    if (!isEnabled) {
        t = Rgb{232, 232, 232};
        b = Rgb{196, 196, 196};
        edge = Rgb{160, 160, 160};
        ink = Rgb{150, 150, 150};
    } else if (pressed == item && pressedInside) {
        // Swaps the two ends of the gradient and darkens both, which makes the button look pushed
        // in.
        t = scaleRgb(bottom, 0.8f);
        b = scaleRgb(top, 0.8f);
    }
    renderer->fillShape(r, t, b, 0, true, borderWidth, edge);
    // iconFraction is the icon's share of the button's width: 0.5 on a button 60 wide insets by 15
    // and leaves an icon 30 wide.
    renderer->drawIcon(icon, inset(r, (r.right - r.left) * (1 - iconFraction) / 2), toColour(ink));
}

void PhoneView::drawToggle(int32_t item, int32_t icon, bool active)
{
    const D2D1_RECT_F& r = items[item];
    // Relies on paint having returned early when there is no target.
    ID2D1HwndRenderTarget* target = renderer->currentTarget();
    if (active) {
        const D2D1_POINT_2F centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        // The halo is 40 across and stays inside the button's 48. Without a brush it is left out
        // and the icon is still drawn.
        if (ID2D1SolidColorBrush* halo = renderer->brush(toColour(kWhite, 90.0f / 255.0f)))
            target->FillEllipse(D2D1::Ellipse(centre, 20, 20), halo);
        // An inset of 12 on each side of the 48 wide button leaves an icon 24 wide, the same in
        // both states, so it does not jump when toggled.
        renderer->drawIcon(icon, inset(r, 12), toColour(kRed));
    } else {
        renderer->drawIcon(icon, inset(r, 12), toColour(kNavy));
    }
}

void PhoneView::drawSlider(int32_t item, const D2D1_RECT_F& track, int32_t value)
{
    ID2D1HwndRenderTarget* target = renderer->currentTarget();
    // Clamped so that a level outside 0 to 100 cannot put the knob beyond the track.
    const float v = static_cast<float>(std::clamp(value, 0, 100));
    const float cy = (track.top + track.bottom) / 2;
    // The reverse of sliderValue: value 25 on a track from 64 to 264 gives 114, so the knob sits
    // under the pointer that set it, to within rounding.
    const float x = track.left + v * (track.right - track.left) / 100;
    // The whole track is drawn faintly first, then the part up to the value is drawn over it.
    if (ID2D1SolidColorBrush* line = renderer->brush(toColour(Rgb{70, 100, 150}, 0.45f)))
        target->DrawLine(D2D1::Point2F(track.left, cy), D2D1::Point2F(track.right, cy), line, 2);
    ID2D1SolidColorBrush* teal = renderer->brush(toColour(kTeal));
    // The filled part and the knob share this brush, so without it only the faint track is shown.
    if (!teal)
        return;
    target->DrawLine(D2D1::Point2F(track.left, cy), D2D1::Point2F(x, cy), teal, 2.5f);
    float knob = 7.5f;
    // pressedInside is not asked here, because a slider follows the pointer even when it leaves
    // the track.
    if (pressed == item) {
        if (ID2D1SolidColorBrush* halo = renderer->brush(D2D1::ColorF(0.0f, 0.54f, 0.48f, 0.18f)))
            target->FillEllipse(D2D1::Ellipse(D2D1::Point2F(x, cy), 16, 16), halo);
        knob = 9;
    }
    target->FillEllipse(D2D1::Ellipse(D2D1::Point2F(x, cy), knob, knob), teal);
}

} // namespace velphone
