#pragma once

#include <functional>
#include <string>

namespace velphone {

// Everything the phone core needs from its host: the UI thread, a redraw
// signal, the user's notifications and the recordings folder. The core never
// calls any of these while it holds a lock.
// Thread: post() from any thread; everything else is called on the UI thread.
// Owner: the host; the core keeps a plain pointer and never deletes it.
class PhonePlatform {
public:
    virtual ~PhonePlatform() = default;

    // Returns at once; the tasks run later on the UI thread, one at a time, in
    // the order posted. A task may run after the core is gone: it checks its
    // own liveness token.
    virtual void post(std::function<void()> task) = 0;

    // The visible state changed; the host pulls what it shows. May come many
    // times in a row.
    virtual void stateChanged() = 0;

    // A line started ringing in while none did; stopAlerting() ends what this
    // started. The two come strictly alternately, starting with this one.
    virtual void incomingCall(int callId, const std::string& caller) {}
    virtual void stopAlerting() {}

    // An incoming call ended without being connected and was not declined.
    virtual void missedCall(const std::string& caller) {}

    // The sender as its user part, the body as received.
    virtual void messageReceived(const std::string& from, const std::string& text) {}

    // A folder path as UTF-8; the core creates it when missing. Empty when the
    // host has no such folder: then nothing is recorded.
    virtual std::string recordingsFolder() = 0;
};

} // namespace velphone
