#include "desktop/pages/AccountForm.h"

#include <algorithm>

namespace velphone {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

RECT box(int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; }

} // namespace

std::string trimBlanks(std::string text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

int transportItemFor(std::string_view stored)
{
    for (size_t i = 0; i < kTransportItems.size(); ++i)
        if (sameIgnoringCase(stored, kTransportItems[i])) return int(i);
    return 0;
}

std::string transportToSave(int selectedItem, std::string_view stored)
{
    if (selectedItem < 0 || selectedItem >= int(kTransportItems.size())) return "auto";
    auto item = kTransportItems[size_t(selectedItem)];
    if (sameIgnoringCase(stored, item)) return std::string(stored);
    return std::string(item);
}

AccountLayout layoutAccountPage(const RECT& client, int dpi, bool canGoBack)
{
    auto m = [dpi](int n) { return MulDiv(n, dpi, 96); };
    AccountLayout l;
    int x = client.left + m(16);
    int w = client.right - m(16) - x;
    int y = client.top + m(14);
    int bw = canGoBack ? m(96) : 0;
    l.back = box(x, y + m(4), m(90), m(32));
    l.title = box(x + bw, y, w - bw, m(40));
    l.intro = box(x, y + m(44), w, m(22));
    int r = y + m(44) + m(28);
    int step = (client.bottom - m(30) - m(16) - m(50) - r) / 8;
    step = std::clamp(step, m(46), m(60));
    l.rowStep = step;
    for (int i = 0; i < 8; ++i) {
        l.labels[size_t(i)] = box(x, r, w, m(19));
        l.fields[size_t(i)] = box(x, r + m(19), w, i == 6 ? m(200) : m(25));
        r += step;
    }
    l.status = box(x, r, w, m(22));
    l.start = box(x, client.bottom - m(16) - m(50), w, m(50));
    return l;
}

} // namespace velphone
