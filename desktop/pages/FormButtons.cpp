#include "desktop/pages/FormButtons.h"

#include "desktop/pages/FormTheme.h"

#include <uxtheme.h>
#include <vssym32.h>
// gdiplus.h wants min and max, which NOMINMAX removes.
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}
#include <objidl.h>
#include <gdiplus.h>

#include <mutex>

namespace velphone {

namespace {

// GDI+ is started once for the process, on the first drawing, and left running
// until the process ends (shutting it down while a page may still draw gains
// nothing).
void startGdiplusOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
    });
}

void drawArrow(HDC dc, float left, float top, int iconSize, COLORREF colour)
{
    struct Point {
        float x, y;
    };
    static constexpr Point kArrow[] = {{21, 10.5f}, {8.6f, 10.5f}, {14.1f, 5},   {12, 2.9f}, {2.9f, 12},
                                       {12, 21.1f}, {14.1f, 19},   {8.6f, 13.5f}, {21, 13.5f}};
    float scale = float(iconSize) / 24.0f;
    Gdiplus::PointF points[std::size(kArrow)];
    for (size_t i = 0; i < std::size(kArrow); ++i)
        points[i] = Gdiplus::PointF(left + kArrow[i].x * scale, top + kArrow[i].y * scale);
    Gdiplus::Graphics g(dc);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    Gdiplus::SolidBrush brush(Gdiplus::Color(255, GetRValue(colour), GetGValue(colour), GetBValue(colour)));
    g.FillPolygon(&brush, points, INT(std::size(points)), Gdiplus::FillModeAlternate);
}

void drawFocus(const DRAWITEMSTRUCT* dis)
{
    if (!(dis->itemState & ODS_FOCUS)) return;
    RECT focus = dis->rcItem;
    InflateRect(&focus, -4, -4);
    DrawFocusRect(dis->hDC, &focus);
}

} // namespace

void drawBackButton(DRAWITEMSTRUCT* dis, HFONT font, int iconSize)
{
    startGdiplusOnce();
    HDC dc = dis->hDC;
    RECT rc = dis->rcItem;
    bool selected = dis->itemState & ODS_SELECTED;
    bool disabled = dis->itemState & ODS_DISABLED;

    HTHEME theme = IsAppThemed() ? OpenThemeData(dis->hwndItem, L"BUTTON") : nullptr;
    if (theme) {
        DrawThemeParentBackground(dis->hwndItem, dc, &rc);
        int state = disabled ? PBS_DISABLED : selected ? PBS_PRESSED : PBS_NORMAL;
        DrawThemeBackground(theme, dc, BP_PUSHBUTTON, state, &rc, nullptr);
        CloseThemeData(theme);
    } else {
        DrawFrameControl(dc, &rc, DFC_BUTTON, DFCS_BUTTONPUSH | (selected ? DFCS_PUSHED : 0));
    }

    COLORREF colour = disabled ? GetSysColor(COLOR_GRAYTEXT) : RGB(33, 33, 33);
    HGDIOBJ oldFont = SelectObject(dc, font);
    wchar_t text[64] = {};
    int length = GetWindowTextW(dis->hwndItem, text, int(std::size(text)));
    SIZE extent{};
    GetTextExtentPoint32W(dc, text, length, &extent);
    int gap = iconSize / 3;
    int groupWidth = iconSize + gap + extent.cx;
    int offset = selected ? 1 : 0;
    int left = rc.left + (rc.right - rc.left - groupWidth) / 2 + offset;
    int centreY = (rc.top + rc.bottom) / 2 + offset;

    drawArrow(dc, float(left), float(centreY) - float(iconSize) / 2.0f, iconSize, colour);

    RECT textRect{left + iconSize + gap, rc.top + offset, rc.right + offset, rc.bottom + offset};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour);
    DrawTextW(dc, text, length, &textRect, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_LEFT);
    SelectObject(dc, oldFont);

    drawFocus(dis);
}

void drawGradientButton(DRAWITEMSTRUCT* dis, COLORREF top, COLORREF bottom, COLORREF text, HFONT font,
                        int radius)
{
    HDC dc = dis->hDC;
    RECT rc = dis->rcItem;
    HBRUSH back = CreateSolidBrush(kFormBackground);
    FillRect(dc, &rc, back);
    DeleteObject(back);

    HRGN region = CreateRoundRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1, radius, radius);
    SelectClipRgn(dc, region);
    TRIVERTEX vertices[2] = {
        {rc.left, rc.top, COLOR16(GetRValue(top) << 8), COLOR16(GetGValue(top) << 8), COLOR16(GetBValue(top) << 8), 0},
        {rc.right, rc.bottom, COLOR16(GetRValue(bottom) << 8), COLOR16(GetGValue(bottom) << 8),
         COLOR16(GetBValue(bottom) << 8), 0}};
    GRADIENT_RECT gradient{0, 1};
    GradientFill(dc, vertices, 2, &gradient, 1, GRADIENT_FILL_RECT_V);
    SelectClipRgn(dc, nullptr);
    DeleteObject(region);

    wchar_t label[128] = {};
    int length = GetWindowTextW(dis->hwndItem, label, int(std::size(label)));
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, text);
    RECT textRect = rc;
    DrawTextW(dc, label, length, &textRect, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
    SelectObject(dc, oldFont);

    drawFocus(dis);
}

} // namespace velphone
