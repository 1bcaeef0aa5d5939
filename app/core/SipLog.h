#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velphone {

// The SIP log of the phone: "Logs/sip-log.txt" in the data folder, moved to
// "sip-log.1.txt" (replacing the older one) once it is larger than kLimit.
// The engine's logger writes the file; while it is open a watch on every
// logged line keeps the limit in the write path, so a flood of SIP traffic
// cannot grow the file past the limit by more than the lines in flight.
// Thread: open/close/rotate/check on the UI thread; the watch runs on every
// thread that logs and takes its own mutex, never while the logger's is held.
// Owner: PhoneCore. Destroying it ends the watch and closes the file.
class SipLogFile {
public:
    static constexpr uint64_t kLimit = 5ull * 1024 * 1024;

    explicit SipLogFile(std::string dataFolder);
    ~SipLogFile();
    SipLogFile(const SipLogFile&) = delete;
    SipLogFile& operator=(const SipLogFile&) = delete;

    std::string path() const;         // UTF-8
    std::string previousPath() const; // "sip-log.1.txt" beside it

    // Moves a file above the limit aside; false when a move was needed and
    // failed (logging then goes on into the large file).
    bool rotate();
    // Rotates, opens the file through the engine and starts the watch; false
    // when the file cannot be written.
    bool open();
    // Ends the watch and closes the file.
    void close();
    // The periodic check: a file grown past the limit is closed, moved aside
    // and begun anew. Nothing while closed.
    void check();

    bool isOpen() const;

private:
    struct Watch;
    std::string dataFolder_;
    std::shared_ptr<Watch> watch_; // set while open
};

} // namespace velphone
