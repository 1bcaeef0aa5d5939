#include "desktop/pages/FormTheme.h"

namespace velphone {

namespace {

HFONT makeFont(int size, int weight, int dpi)
{
    return CreateFontW(-MulDiv(size, dpi, 96), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       L"Segoe UI");
}

} // namespace

void FormTheme::create(int newDpi)
{
    destroy();
    dpi = newDpi;
    normal = makeFont(15, FW_NORMAL, dpi);
    bold = makeFont(15, FW_BOLD, dpi);
    title = makeFont(26, FW_BOLD, dpi);
    button = makeFont(19, FW_SEMIBOLD, dpi);
    background = CreateSolidBrush(kFormBackground);
}

void FormTheme::destroy()
{
    auto release = [](auto& object) {
        if (object) DeleteObject(object);
        object = nullptr;
    };
    release(normal);
    release(bold);
    release(title);
    release(button);
    release(background);
}

} // namespace velphone
