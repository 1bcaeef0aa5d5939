#pragma once
// The balloons of incoming and missed calls, and what "the person had the
// phone in front" means for them.
#include <windows.h>

#include <functional>
#include <string>

namespace velphone {

// Tells a missed call unless the person had the phone in front. A window in
// front only because the ringing call raised it does not count: the shell
// lets the raise succeed exactly when nobody has touched the computer for a
// while, which is when calls ring out unseen.
// Thread: UI only. Owner: App; it calls the two functions it was given, on
// the UI thread, and nothing after it is destroyed.
class CallNotices {
public:
    using Balloon = std::function<void(const std::wstring& title, const std::wstring& text)>;

    CallNotices(std::function<bool()> phoneInFront, Balloon balloon);

    // An incoming call is about to raise the window: where it was decides.
    void beforeRaise();
    // The "Incoming call" balloon.
    void incoming(const std::string& caller);
    // The "Missed call" balloon, unless the person had the phone in front.
    void missed(const std::string& caller);
    // The person clicked or typed in the phone, or brought it up from the tray.
    void touched();

private:
    std::function<bool()> phoneInFront;
    Balloon balloon;
    // The window is in front because a call raised it, not because of the
    // person, who has not touched it since.
    bool raisedUnseen = false;
};

// True when window, or a dialog it owns, is the foreground window and window
// is shown and not minimised.
bool windowInFront(HWND window);

// Shows window, restores it when minimised and asks for the foreground.
void raiseWindow(HWND window);

// True for a click or a key press of the person's in window or in a window it
// parents or owns.
bool personInput(const MSG& msg, HWND window);

} // namespace velphone
