#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qvsip {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    None = 5,
};

// Five characters for every level ("INFO ", "WARN ", "NONE " end in a blank) so
// the level field of every line has one width; unknown values print "NONE ".
const char* logLevelName(LogLevel level);

// One complete log line without its newline:
// "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] [thread] [component] message", date and time
// local, the milliseconds taken from the same reading as the seconds.
std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::uint32_t threadId, std::string_view component,
                          std::string_view message);

// The process-wide log: standard error, an optional file and an optional
// callback. A line is on every sink when write() returns.
// Thread: any. One mutex guards the settings, the file and the callback; it is
// held while a line goes to standard error and the file, never while the
// callback runs, so a callback may log or change the settings.
// Owner: itself; made on first use, destroyed at process exit (closing the file).
class Logger {
public:
    using Callback =
        std::function<void(LogLevel level, const std::string& component, const std::string& message)>;

    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Every log site asks first and formats its message only on true.
    bool shouldLog(LogLevel level);
    LogLevel level();
    void setLevel(LogLevel level);
    void setEchoToStderr(bool on);

    // Closes any open file; an empty path leaves file logging off and returns
    // true. Otherwise creates the missing folders and opens the path for
    // appending; false when it cannot be opened (file logging stays off).
    bool openFile(const std::wstring& path);

    // Replaces the callback; an empty function removes it.
    void setCallback(Callback callback);

    // Writes one line to every sink; does not consult the minimum level.
    void write(LogLevel level, const std::string& component, const std::string& message);

private:
    Logger() = default;

    std::mutex mutex_;
    LogLevel level_ = LogLevel::Info;
    bool echoToStderr_ = true;
    std::ofstream file_;
    Callback callback_;
};

namespace detail {
// The local calendar time of a clock reading (platform half).
std::tm localTime(std::time_t t);
// The file-system path of a UTF-16 (Windows) or UTF-32 (POSIX) path, without
// the locale's narrow conversion, which throws on letters outside ASCII.
std::filesystem::path widePath(const std::wstring& path);
} // namespace detail

} // namespace qvsip
