/*
 * Computes the rectangles of the phone page from the window size, and answers questions about
 * them: which item lies under a point, what value a slider has, where the tooltips go. layout must
 * run first, since hitTest and tooltips read the rectangles it stores. The sizes derive from one
 * content width, and height that is left over is shared out afterwards. The number trimming at the
 * end works only on measured clusters, so it needs no renderer.
 */
#include "desktop/view/PhoneLayout.h"

#include <algorithm>
#include <cmath>

namespace velphone {
namespace {

float R(float x)
{
    return roundHalfAway(x);
}

D2D1_RECT_F box(float left, float top, float w, float h)
{
    return D2D1_RECT_F{left, top, left + w, top + h};
}

} // namespace

// Takes in the keys and items 15 to 23. Backspace, the line buttons, the mutes and the sliders are
// hit as rectangles.
bool isEllipseItem(int32_t item)
{
    return (item >= ItemKeyFirst && item <= ItemKeyLast) || (item >= ItemBook && item <= ItemTransfer);
}

void PhoneLayout::layout(float w, float h)
{
    width = w;
    height = h;
    const float aw = w - 24, ah = h - 24;
    // The width is capped at 600. The page needs about 1.246 times the content width plus 144 in
    // height, so a low window shrinks it, but not below 0.3 of the width it had. With aw 400 and
    // ah 500, 642.4 is needed, so s becomes 356 / 1.246, about 285.7.
    float s = std::min(aw, 600.0f);
    if (ah < s * 1.246f + 144)
        s = std::max((ah - 144) / 1.246f, s * 0.3f);
    // A window smaller than its margins still gets a sane, empty layout.
    s = std::max(s, 0.0f);
    contentWidth = s;

    const float g = R(s * 0.012f), k = R(s * 0.115f), b = R(s * 0.19f), d = R(s * 0.17f);
    // Height to spare at this width. Up to 40% of it, at most 0.2 of s, goes into padding around
    // the round buttons; the rest reaches free below.
    const float x = ah - 144 - s * 1.246f;
    const float f = x > 0 ? std::min(s * 0.2f, x * 0.4f) : 0.0f;
    const float e = R(f / 6) + g;
    const float rowSmall = 2 * e + k, rowBig = 2 * e + b, padBlock = 2 * rowBig + rowSmall;
    const float q = padBlock / 4;
    // Four key rows share the height of the button block, so a key is at most a quarter of it less
    // its padding. Rounding and the minimum padding can still make the keypad the taller one,
    // hence the maximum in blockH.
    const float keyH = std::min(R(d * 0.8f), R(q - 2 * g));
    const float keyPad = std::max(R((q - keyH) / 2), g);
    const float keyRow = 2 * keyPad + keyH, keypad = 4 * keyRow;
    const float blockH = std::max(padBlock, keypad);
    const float headerH = std::max(s * 0.052f * 1.35f, s * 0.07f);
    const float lineRow = 2 * g + k;
    const float x0 = (aw - s) / 2 + 12, x1 = x0 + s;
    const float free = std::max(ah - (headerH + s * 0.03f + s * 0.43f + lineRow + blockH + 96), 0.0f);
    // The spare height is cut into seven shares: four for the display and one for each of the gaps
    // below the display, the line row and the button block.
    const float gap = free / 7, displayH = free * 4 / 7 + s * 0.43f;

    header = D2D1_RECT_F{x0, 12, x1, 12 + headerH};
    const float lh = R(s * 0.07f), t = 12 + (headerH - lh) / 2;
    logo = D2D1_RECT_F{x0, t, x0 + lh * 90 / 52, t + lh};

    const float dt = 12 + headerH + s * 0.03f;
    display = D2D1_RECT_F{x0, dt, x1, dt + displayH};
    displayText = D2D1_RECT_F{x0 + s * 0.035f, dt + s * 0.025f, x1 - s * 0.02f, dt + displayH - s * 0.015f};
    const float bs = R(s * 0.11f);
    items[ItemBackspace] = D2D1_RECT_F{displayText.right - bs, displayText.bottom - bs, displayText.right,
                                       displayText.bottom};

    const float lt = display.bottom + gap;
    const float lineW = R(s * 0.2f), lineH = R(k * 0.8f);
    const float lineTop = lt + (lineRow - lineH) / 2;
    items[ItemLine1] = box(x0, lineTop, lineW, lineH);
    items[ItemLine2] = box(x0 + lineW + 3 * g, lineTop, lineW, lineH);
    dotSize = R(s * 0.042f);
    float right = x1 - g;
    // Placed from the right edge inwards, so Record ends up rightmost and the phone book leftmost.
    for (int32_t item : {ItemRecord, ItemOptions, ItemBook}) {
        items[item] = box(right - k, lt + g, k, k);
        right = right - k - 2 * g;
    }

    const float bt = lt + lineRow + gap;
    for (int32_t i = 0; i <= ItemKeyLast; ++i) {
        // Three keys to a row: item 10, the zero, gives row 3 and column 1, the middle of the last
        // row.
        const int row = i / 3, column = i % 3;
        items[i] = box(x0 + g + column * (2 * g + d), bt + (blockH - keypad) / 2 + row * keyRow + keyPad, d, keyH);
    }

    const float w2 = 2 * (2 * g + b), rl = x1 - w2, rt = bt + (blockH - padBlock) / 2;
    // Centres the two smaller buttons over the wider pair of columns below them.
    const float sx = rl + (w2 - 2 * lineRow) / 2;
    items[ItemVoicemail] = box(sx + g, rt + e, k, k);
    items[ItemAdvanced] = box(sx + k + 3 * g, rt + e, k, k);
    const float bb = R(k * 0.42f);
    badge = D2D1_RECT_F{sx + k + 2 * g - bb, rt, sx + k + 2 * g, rt + bb};
    items[ItemCall] = box(rl + g, rt + rowSmall + e, b, b);
    items[ItemHangUp] = box(rl + b + 3 * g, rt + rowSmall + e, b, b);
    items[ItemHold] = box(rl + g, rt + rowSmall + rowBig + e, b, b);
    items[ItemTransfer] = box(rl + b + 3 * g, rt + rowSmall + rowBig + e, b, b);

    const float st = bt + blockH + gap;
    items[ItemSpeakerMute] = D2D1_RECT_F{x0, st, x0 + 48, st + 48};
    // The track is 16 shorter at each end than the rectangle that takes the pointer, so the end
    // values are easy to reach: sliderValue clamps what lies beyond.
    speakerTrack = D2D1_RECT_F{x0 + 64, st, x1 - 16, st + 48};
    items[ItemSpeakerVolume] = D2D1_RECT_F{x0 + 48, st, x1, st + 48};
    items[ItemMicMute] = D2D1_RECT_F{x0, st + 48, x0 + 48, st + 96};
    micTrack = D2D1_RECT_F{x0 + 64, st + 48, x1 - 16, st + 96};
    items[ItemMicLevel] = D2D1_RECT_F{x0 + 48, st + 48, x1, st + 96};
}

int32_t PhoneLayout::hitTest(float x, float y, bool displayEmpty, const bool enabled[4]) const
{
    for (int32_t i = 0; i < ItemCount; ++i) {
        if (i == ItemBackspace && displayEmpty)
            continue;
        // A disabled button is passed over, not returned, so a press on it counts as a press on
        // nothing. enabled runs in item order from ItemCall.
        if (i >= ItemCall && i <= ItemTransfer && !enabled[i - ItemCall])
            continue;
        const D2D1_RECT_F& r = items[i];
        if (isEllipseItem(i)) {
            const float rx = (r.right - r.left) / 2, ry = (r.bottom - r.top) / 2;
            // An empty layout has ellipses of no size, and the divisions below need a radius above
            // zero.
            if (rx <= 0 || ry <= 0)
                continue;
            const float dx = (x - (r.left + rx)) / rx, dy = (y - (r.top + ry)) / ry;
            if (dx * dx + dy * dy <= 1)
                return i;
        } else if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) {
            // Right and bottom edges are left out, so a point on the edge shared by a mute button
            // and its slider belongs to the slider alone.
            return i;
        }
    }
    return -1;
}

int32_t PhoneLayout::sliderValue(const D2D1_RECT_F& track, float x)
{
    const float w = track.right - track.left;
    // Written as a negation so that a width that is not a number also gives 0.
    if (!(w > 0))
        return 0;
    // A track from 64 to 264 with the pointer at 114 gives 0.25, so 25.
    const float v = std::clamp((x - track.left) / w, 0.0f, 1.0f) * 100.0f;
    return static_cast<int32_t>(R(v));
}

std::vector<TooltipSpec> PhoneLayout::tooltips() const
{
    static const wchar_t* const texts[] = {
        L"Line 1", L"Line 2", L"Call logs and phone book", L"Options (SIP account)", L"Record the call",
        L"Voicemail (click to call it)", L"Auto answer, Do not disturb", L"Dial / redial / answer", L"Hang up",
        L"Hold / unhold", L"Transfer to the number typed",
    };
    std::vector<TooltipSpec> out;
    for (int32_t item = ItemLine1; item <= ItemTransfer; ++item) {
        const D2D1_RECT_F& r = items[item];
        // The texts are found by position, so their order must follow PhoneItem from ItemLine1 to
        // ItemTransfer.
        out.push_back(TooltipSpec{item, r.left, r.top, r.right, r.bottom, texts[item - ItemLine1]});
    }
    return out;
}

std::wstring trimNumberClusters(const std::wstring& text, const std::vector<TextCluster>& clusters, float limit,
                                bool alreadyTrimmed)
{
    // Clusters that do not cover the text exactly mean a failed measurement:
    // the text is shown as it is and the drawing clips it.
    size_t units = 0;
    float total = 0;
    for (const TextCluster& c : clusters) {
        units += c.length;
        total += c.width;
    }
    if (clusters.empty() || units != text.size())
        return text;
    size_t first = 0, from = 0;
    // Five clusters 10 wide with limit 35: two go, 30 is left, and the third then gives way to the
    // ellipsis, so "12345" shows as an ellipsis and "45". The last cluster stays even when it is
    // too wide.
    while (clusters.size() - first > 1 && total > limit) {
        total -= clusters[first].width;
        from += clusters[first].length;
        ++first;
    }
    // Text already cut by trimNumberFront gets the ellipsis even when nothing more had to go here.
    if ((first == 0 && !alreadyTrimmed) || clusters.size() - first <= 1)
        return text.substr(from);
    return L"\u2026" + text.substr(from + clusters[first].length);
}

} // namespace velphone
