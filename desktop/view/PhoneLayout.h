#pragma once
// Where everything of the phone page lies, in DIPs: the 28 items, the title,
// the display panel and the slider tracks, scaled from one length (the
// content width), with spare height shared between the display and the gaps.
#include <d2d1.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/render/Renderer.h"

namespace velphone {

// Items of the phone page, by index.
enum PhoneItem : int32_t {
    ItemKeyFirst = 0, // keys "123456789*0#" are items 0 to 11
    ItemKeyZero = 10,
    ItemKeyLast = 11,
    ItemBackspace = 12,
    ItemLine1 = 13,
    ItemLine2 = 14,
    ItemBook = 15,
    ItemOptions = 16,
    ItemRecord = 17,
    ItemVoicemail = 18,
    ItemAdvanced = 19,
    ItemCall = 20,
    ItemHangUp = 21,
    ItemHold = 22,
    ItemTransfer = 23,
    ItemSpeakerMute = 24,
    ItemMicMute = 25,
    ItemSpeakerVolume = 26,
    ItemMicLevel = 27,
    ItemCount = 28,
};

inline constexpr char kKeyLabels[] = "123456789*0#";

// A tooltip of the page: the item, its rectangle in DIPs and a static text.
struct TooltipSpec {
    int32_t item = -1;
    float left = 0, top = 0, right = 0, bottom = 0;
    const wchar_t* text = nullptr;
};

// Thread: UI thread. A plain value: PhoneView keeps one and lays it out on
// every size change.
struct PhoneLayout {
    float width = 0, height = 0;
    float contentWidth = 0;
    D2D1_RECT_F items[ItemCount] = {};
    D2D1_RECT_F header{}, logo{}, display{}, displayText{};
    D2D1_RECT_F badge{};
    float dotSize = 0;
    D2D1_RECT_F speakerTrack{};
    D2D1_RECT_F micTrack{};

    void layout(float w, float h);
    // The item under a point, in index order; the backspace only while the
    // number field shows something, Call to Transfer only while enabled.
    int32_t hitTest(float x, float y, bool displayEmpty, const bool enabled[4]) const;
    // The slider value (0..100) for a pointer at x over a track.
    static int32_t sliderValue(const D2D1_RECT_F& track, float x);
    std::vector<TooltipSpec> tooltips() const;
};

// Whether an item is hit as an ellipse (keys and round buttons) or a rectangle.
bool isEllipseItem(int32_t item);

// Longest number the display measures: it shows only the tail of a longer one.
inline constexpr size_t kDisplayMeasureMax = 256;

// The number as the display shows it: while more than one character is left
// and the rest is wider than limit, the first character goes; when any went
// and more than one is left, the first remaining one becomes U+2026. One pass
// over the clusters of one layout (measure gives them for a text).
template <class Measure>
std::wstring trimNumberFront(const std::wstring& text, float limit, Measure&& measure);

// The part of trimNumberFront after measuring: clusters of text in order.
std::wstring trimNumberClusters(const std::wstring& text, const std::vector<TextCluster>& clusters, float limit,
                                bool alreadyTrimmed);

template <class Measure>
std::wstring trimNumberFront(const std::wstring& text, float limit, Measure&& measure)
{
    std::wstring tail = text;
    bool cut = false;
    if (tail.size() > kDisplayMeasureMax) {
        size_t from = tail.size() - kDisplayMeasureMax;
        if (tail[from] >= 0xDC00 && tail[from] <= 0xDFFF) // keep surrogate pairs whole
            ++from;
        tail.erase(0, from);
        cut = true;
    }
    return trimNumberClusters(tail, measure(tail), limit, cut);
}

} // namespace velphone
