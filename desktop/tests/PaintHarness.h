#pragma once
// A window with a Direct2D target and a phone view over a scripted core, for
// the paint tests and the paint benchmark (both need an X display under Wine).
#include <windows.h>

#include <string>

#include "desktop/render/Renderer.h"
#include "desktop/view/PhoneView.h"

namespace velphone {

// A core that only shows a fixed view state and ignores the keys.
struct ScriptedCore : PhoneViewCore {
    PhoneViewState state;
    PhoneViewState viewState() override { return state; }
    void pressDigit(char) override {}
    void backspace() override {}
    void clearDialString() override {}
    void selectLine(int) override {}
    void toggleRecording() override {}
    void callVoicemail() override {}
    void callOrAnswer() override {}
    void hangUp() override {}
    void toggleHold() override {}
    void transfer() override {}
    void setSpeakerMuted(bool) override {}
    void setMicMuted(bool) override {}
    void previewMicLevel(int) override {}
    void setMicLevel(int) override {}
};

// A busy moment: a call on each line, a long number typed, every badge on.
inline PhoneViewState busyState()
{
    PhoneViewState s;
    s.status = "\xE2\x97\x8F Registered alice@example.org";
    s.badges = "DND AA REC MIC OFF";
    s.rows = {{"Line 1: Talking 01:23  ", "Bob", "", true},
              {"Line 2: Incoming call from  ", "Carol", "  (click 2)", true},
              {"Call recorded", "", "", false}};
    s.detail = joinRows(s.rows);
    s.display = "+44 20 7946 0958 123456789012345678901234567890";
    s.canCall = false;
    s.hasCall = true;
    s.canHold = true;
    s.canTransfer = true;
    s.lineBadges[0] = 3;
    s.lineBadges[1] = 1;
    s.recording = true;
    s.voicemailWaiting = true;
    s.voicemailNew = 150;
    s.autoAnswerOrDnd = true;
    s.micMuted = true;
    s.micLevel = 70;
    return s;
}

// What a wrapped text drawn in its box shows, laid out again: its height and lines.
inline DWRITE_TEXT_METRICS laidOut(Renderer& renderer, const Renderer::DrawnText& drawn)
{
    return renderer.measureWrapped(drawn.text, drawn.format, drawn.rect.right - drawn.rect.left);
}

inline bool hasDisplay()
{
    wchar_t value[64];
    return GetEnvironmentVariableW(L"DISPLAY", value, 64) > 0;
}

// Thread: the creating thread. Owns its window.
struct PaintHarness {
    HWND hwnd = nullptr;
    Renderer renderer;
    ScriptedCore core;
    PhoneView view{&renderer, &core};

    bool open(int widthPx, int heightPx, float dpi)
    {
        // The imaging factory is a COM object, as in the program.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelmoraPaintHarness";
        RegisterClassW(&wc); // a second harness finds it registered
        hwnd = CreateWindowExW(0, wc.lpszClassName, L"paint", WS_POPUP, 0, 0, widthPx, heightPx, nullptr, nullptr,
                               wc.hInstance, nullptr);
        if (!hwnd || !renderer.init())
            return false;
        ShowWindow(hwnd, SW_SHOWNOACTIVATE);
        renderer.setDpi(dpi);
        view.layout(widthPx * 96.0f / dpi, heightPx * 96.0f / dpi);
        return renderer.target(hwnd) != nullptr;
    }

    // One whole paint of the phone page; the result of EndDraw.
    HRESULT paint()
    {
        ID2D1HwndRenderTarget* target = renderer.target(hwnd);
        if (!target)
            return E_FAIL;
        target->BeginDraw();
        target->SetTransform(D2D1::Matrix3x2F::Identity());
        view.paint();
        HRESULT hr = target->EndDraw();
        if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET))
            renderer.discardDeviceResources();
        return hr;
    }

    ~PaintHarness()
    {
        if (hwnd)
            DestroyWindow(hwnd);
    }
};

} // namespace velphone
