#include "foundation/Logger.h"

#include "foundation/ThreadId.h"

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>

namespace qvsip {

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Everything before the last run of separators, a leading run (the root) kept.
// Both separators count on every platform: the engine passes Windows paths.
std::wstring parentFolder(const std::wstring& path) {
    std::size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1])) --end; // drop the last name
    if (end == 0) return {};
    std::size_t runStart = end;
    while (runStart > 0 && isSeparator(path[runStart - 1])) --runStart;
    if (runStart == 0) return path.substr(0, end); // only the root is left
    return path.substr(0, runStart);
}

} // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO ";
    case LogLevel::Warn: return "WARN ";
    case LogLevel::Error: return "ERROR";
    default: return "NONE ";
    }
}

std::string formatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          std::uint32_t threadId, std::string_view component,
                          std::string_view message) {
    using namespace std::chrono;
    // Seconds and milliseconds from one reading, floored, so .999 never shows
    // the next second (and times before 1970 do not go negative).
    const auto secs = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - secs).count();
    const std::tm local = detail::localTime(system_clock::to_time_t(secs));

    std::ostringstream line;
    line << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
         << millis << " [" << logLevelName(level) << "] [" << threadId << "] [" << component << "] "
         << message;
    return line.str();
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

bool Logger::shouldLog(LogLevel level) {
    std::lock_guard lock(mutex_);
    return level != LogLevel::None && static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(level_);
}

LogLevel Logger::level() {
    std::lock_guard lock(mutex_);
    return level_;
}

void Logger::setLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

void Logger::setEchoToStderr(bool on) {
    std::lock_guard lock(mutex_);
    echoToStderr_ = on;
}

bool Logger::openFile(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    if (file_.is_open()) file_.close();
    file_.clear();
    if (path.empty()) return true;

    const std::wstring folder = parentFolder(path);
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(detail::widePath(folder), ignored);
    }
    // Text mode, appending; the runtime opens it shared so the application can
    // read the SIP log while it grows.
    file_.open(detail::widePath(path), std::ios::out | std::ios::app);
    return file_.is_open();
}

void Logger::setCallback(Callback callback) {
    Callback old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(callback_);
        callback_ = std::move(callback);
    }
    // The replaced callback is destroyed outside the lock: its captures may log.
}

void Logger::write(LogLevel level, const std::string& component, const std::string& message) {
    const std::string line =
        formatLogLine(std::chrono::system_clock::now(), level, currentThreadId(), component, message);
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        if (echoToStderr_) {
            std::cerr << line << '\n';
            std::cerr.flush();
        }
        if (file_.is_open()) {
            file_ << line << '\n';
            file_.flush();
            if (!file_) file_.clear(); // a failed line is lost; the next one tries again
        }
        callback = callback_;
    }
    if (callback) callback(level, component, message);
}

} // namespace qvsip
