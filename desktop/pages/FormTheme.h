#pragma once
#include <windows.h>

namespace velphone {

// The GDI fonts and background brush of the two form pages, made for one DPI.
// Thread: UI only. Owner: App, by value; FormTheme::destroy releases the GDI
// objects (App::run calls it after the message loop), the destructor does not.
struct FormTheme {
    HFONT normal = nullptr;
    HFONT bold = nullptr;
    HFONT title = nullptr;
    HFONT button = nullptr;
    HBRUSH background = nullptr;
    int dpi = 96;

    void create(int newDpi);
    void destroy();
};

inline constexpr COLORREF kFormBackground = RGB(245, 248, 252);

} // namespace velphone
