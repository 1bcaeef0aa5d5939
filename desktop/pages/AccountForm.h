#pragma once
// The account form's rules that need no window: trimming, the transport
// choice and the placement of the controls.
#include <windows.h>

#include <array>
#include <string>
#include <string_view>

namespace velphone {

// The transport combo's items, in item order.
inline constexpr std::array<std::string_view, 3> kTransportItems = {"auto", "udp", "tcp"};

// Removes leading and trailing blanks and tabs (only these two).
std::string trimBlanks(std::string text);

// The combo item that shows a stored transport: compared without regard to
// case, so a file written by hand with "UDP" shows UDP; item 0 ("auto") when
// no item matches.
int transportItemFor(std::string_view stored);

// The transport to save for the selected item: the stored text itself when it
// names the same item (so "UDP" stays "UDP"), else the item's own text; "auto"
// for no valid item.
std::string transportToSave(int selectedItem, std::string_view stored);

// Pixel rectangles of the account page's controls for a client rectangle.
struct AccountLayout {
    RECT back{}, title{}, intro{}, status{}, start{};
    std::array<RECT, 8> labels{}, fields{};
    int rowStep = 0;
};
AccountLayout layoutAccountPage(const RECT& client, int dpi, bool canGoBack);

} // namespace velphone
