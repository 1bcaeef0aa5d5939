// Time to paint the phone page: the first paint (empty caches, new target)
// and steady repaints, at 96 and 144 DPI, with a busy and an idle phone; and
// to show the book page beside books of growing size (BookPageBench.cpp).
// Prints figures; needs a display (under Wine: an X display). The one
// argument is the number of repaints per row (25 by default).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BookPageBench.h"
#include "PaintHarness.h"

using namespace velphone;

namespace {

double nowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

bool run(const char* name, float dpi, const PhoneViewState& state, int repaints, bool clearOnly = false)
{
    PaintHarness h;
    const int w = static_cast<int>(420 * dpi / 96), ht = static_cast<int>(780 * dpi / 96);
    double t0 = nowMs();
    if (!h.open(w, ht, dpi)) {
        std::printf("%s: no Direct2D target\n", name);
        return false;
    }
    h.core.state = state;
    const double opened = nowMs() - t0;
    t0 = nowMs();
    if (FAILED(h.paint()))
        return false;
    const double first = nowMs() - t0;
    std::vector<double> times;
    for (int i = 0; i < repaints; ++i) {
        h.core.state.blinkOn = (i % 2) == 0; // as the 500 ms tick does
        t0 = nowMs();
        if (clearOnly) {
            // The frame alone (begin, clear, end and present): what every
            // paint costs before the page draws anything.
            ID2D1HwndRenderTarget* target = h.renderer.target(h.hwnd);
            target->BeginDraw();
            target->Clear(D2D1::ColorF(0.8f, 0.9f, 1.0f));
            if (FAILED(target->EndDraw()))
                return false;
        } else if (FAILED(h.paint())) {
            return false;
        }
        times.push_back(nowMs() - t0);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("%-28s %4.0f DPI %4dx%-4d  target %7.2f ms  first paint %7.2f ms  repaint mean %6.3f ms  "
                "median %6.3f ms  p95 %6.3f ms  (%d repaints)\n",
                name, dpi, w, ht, opened, first, sum / times.size(), times[times.size() / 2],
                times[times.size() * 95 / 100], repaints);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Repaints per row: few by default so the test run stays short.
    const int repaints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    if (!hasDisplay()) {
        std::printf("phone view paint: no display (set DISPLAY to an X display under Wine)\n");
        return 0;
    }
    PhoneViewState idle;
    idle.status = "\xE2\x97\x8F Registered alice@example.org";
    idle.rows = {{"Line 1: idle", "", "", true}, {"Dial key redials 2001", "", "", false}};
    idle.detail = joinRows(idle.rows);
    // Both lines' callers cut short to fit: the rows are measured on every paint.
    PhoneViewState longCallers = busyState();
    longCallers.rows[0].caller = std::string(95, 'W');
    longCallers.rows[1].caller = std::string(95, 'W');
    longCallers.detail = joinRows(longCallers.rows);
    // No notice: the ringing line's row wraps over the line to spare.
    PhoneViewState spareLine = longCallers;
    spareLine.rows.pop_back();
    for (DetailRow& row : spareLine.rows)
        row.caller = "Northwind Regional Switchboard and Customer Care Centre, Accounts Payable Dept., Extension 4471";
    spareLine.detail = joinRows(spareLine.rows);
    bool ok = true;
    ok &= run("empty frame", 96, idle, repaints, true);
    ok &= run("phone view, idle", 96, idle, repaints);
    ok &= run("phone view, busy", 96, busyState(), repaints);
    ok &= run("phone view, busy", 144, busyState(), repaints);
    ok &= run("phone view, long callers", 96, longCallers, repaints);
    ok &= run("phone view, spare line", 96, spareLine, repaints);

    // The long-number display alone: one measurement of at most 256 units.
    Renderer renderer;
    if (renderer.init()) {
        IDWriteTextFormat* mono = renderer.textFormat(396 * 0.09f, 700, L"Consolas");
        const std::wstring number(100000, L'7');
        const double t0 = nowMs();
        const int rounds = 50;
        size_t shown = 0;
        for (int i = 0; i < rounds; ++i)
            shown += trimNumberFront(number, 300, [&](const std::wstring& text) {
                         return renderer.measureClusters(text, mono);
                     }).size();
        std::printf("%-28s %d rounds of a 100000-digit number: %.3f ms each (%zu characters shown)\n",
                    "display trim", rounds, (nowMs() - t0) / rounds, shown / rounds);
    }
    ok &= benchBookPage(std::max(3, repaints / 5));
    return ok ? 0 : 1;
}
