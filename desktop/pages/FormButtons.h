#pragma once
#include <windows.h>

namespace velphone {

// The two owner-drawn button looks of the form pages.
void drawBackButton(DRAWITEMSTRUCT* dis, HFONT font, int iconSize);
void drawGradientButton(DRAWITEMSTRUCT* dis, COLORREF top, COLORREF bottom, COLORREF text, HFONT font,
                        int radius);

} // namespace velphone
