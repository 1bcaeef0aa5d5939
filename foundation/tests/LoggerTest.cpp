#include "foundation/Logger.h"

#include "foundation/ThreadId.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qvsip {
namespace {
namespace logger_test {

namespace fs = std::filesystem;

// Restores the process-wide logger after each test so tests stay independent.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::instance().setEchoToStderr(false);
        folder_ = fs::temp_directory_path() /
                  ("velmora-logger-" + std::to_string(currentThreadId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override {
        Logger& logger = Logger::instance();
        logger.openFile(L"");
        logger.setCallback(nullptr);
        logger.setLevel(LogLevel::Info);
        logger.setEchoToStderr(true);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    static std::vector<std::string> readLines(const fs::path& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    fs::path folder_;
};

std::chrono::system_clock::time_point localTimePoint(int year, int month, int day, int hour, int minute,
                                                      int second, int millis) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

struct NameCase {
    int value;
    const char* text;
};
constexpr NameCase kNameCases[] = {
    {0, "TRACE"}, {1, "DEBUG"}, {2, "INFO "}, {3, "WARN "}, {4, "ERROR"},
    {5, "NONE "}, {6, "NONE "}, {7, "NONE "}, {-1, "NONE "},
};

TEST(LogLevelName, FiveCharactersForEveryValue) {
    for (const auto& c : kNameCases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(logLevelName(static_cast<LogLevel>(c.value)), c.text);
        EXPECT_EQ(std::string(logLevelName(static_cast<LogLevel>(c.value))).size(), 5u);
    }
}

struct LineCase {
    int millis;
    LogLevel level;
    std::uint32_t thread;
    const char* component;
    const char* message;
    const char* expected;
};
const LineCase kLineCases[] = {
    {42, LogLevel::Info, 10244, "Transport", "UDP transport listening on 0.0.0.0:5060",
     "2026-03-01 09:05:07.042 [INFO ] [10244] [Transport] UDP transport listening on 0.0.0.0:5060"},
    {5, LogLevel::Warn, 7, "UA", "x", "2026-03-01 09:05:07.005 [WARN ] [7] [UA] x"},
    {0, LogLevel::Error, 1, "EventLoop", "", "2026-03-01 09:05:07.000 [ERROR] [1] [EventLoop] "},
    // The milliseconds come from the same reading: .999 keeps its own second.
    {999, LogLevel::Trace, 4294967295u, "RTP", "a", "2026-03-01 09:05:07.999 [TRACE] [4294967295] [RTP] a"},
    {100, static_cast<LogLevel>(7), 3, "DNS", "line one\nline two",
     "2026-03-01 09:05:07.100 [NONE ] [3] [DNS] line one\nline two"},
    {12, LogLevel::Debug, 0, "", "%s %d \\n", "2026-03-01 09:05:07.012 [DEBUG] [0] [] %s %d \\n"},
};

TEST(FormatLogLine, Table) {
    for (const auto& c : kLineCases) {
        SCOPED_TRACE(c.expected);
        const auto when = localTimePoint(2026, 3, 1, 9, 5, 7, c.millis);
        EXPECT_EQ(formatLogLine(when, c.level, c.thread, c.component, c.message), c.expected);
    }
}

TEST(FormatLogLine, AfternoonUsesTwentyFourHourClock) {
    const auto when = localTimePoint(2025, 12, 31, 23, 59, 59, 1);
    EXPECT_EQ(formatLogLine(when, LogLevel::Info, 1, "C", "m"), "2025-12-31 23:59:59.001 [INFO ] [1] [C] m");
}

struct ShouldLogCase {
    LogLevel minimum;
    LogLevel level;
    bool expected;
};
constexpr ShouldLogCase kShouldLogCases[] = {
    {LogLevel::Info, LogLevel::Trace, false}, {LogLevel::Info, LogLevel::Debug, false},
    {LogLevel::Info, LogLevel::Info, true},   {LogLevel::Info, LogLevel::Warn, true},
    {LogLevel::Info, LogLevel::Error, true},  {LogLevel::Info, LogLevel::None, false},
    {LogLevel::Trace, LogLevel::Trace, true}, {LogLevel::Trace, LogLevel::None, false},
    {LogLevel::Error, LogLevel::Warn, false}, {LogLevel::Error, LogLevel::Error, true},
    {LogLevel::None, LogLevel::Error, false}, {LogLevel::None, LogLevel::None, false},
    {static_cast<LogLevel>(9), LogLevel::Error, false},
};

TEST_F(LoggerTest, ShouldLogTable) {
    Logger& logger = Logger::instance();
    for (const auto& c : kShouldLogCases) {
        SCOPED_TRACE(static_cast<int>(c.minimum) * 10 + static_cast<int>(c.level));
        logger.setLevel(c.minimum);
        EXPECT_EQ(logger.level(), c.minimum);
        EXPECT_EQ(logger.shouldLog(c.level), c.expected);
    }
}

TEST_F(LoggerTest, WritesLineToFileAndFlushesAtOnce) {
    Logger& logger = Logger::instance();
    const fs::path path = folder_ / "a" / "b" / "sip-log.txt";
    ASSERT_TRUE(logger.openFile(path.wstring()));
    EXPECT_TRUE(fs::is_directory(folder_ / "a" / "b"));
    logger.write(LogLevel::Warn, "Transport", "hello there");
    const auto lines = readLines(path); // read while still open: already flushed
    ASSERT_EQ(lines.size(), 1u);
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[WARN \] \[(\d+)\] \[Transport\] hello there)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    EXPECT_EQ(match[1].str(), std::to_string(currentThreadId()));
}

TEST_F(LoggerTest, WriteIgnoresMinimumLevel) {
    Logger& logger = Logger::instance();
    const fs::path path = folder_ / "log.txt";
    logger.setLevel(LogLevel::None);
    ASSERT_TRUE(logger.openFile(path.wstring()));
    logger.write(LogLevel::Debug, "UA", "still written");
    EXPECT_EQ(readLines(path).size(), 1u);
}

TEST_F(LoggerTest, ReopeningAppends) {
    Logger& logger = Logger::instance();
    const fs::path path = folder_ / "log.txt";
    ASSERT_TRUE(logger.openFile(path.wstring()));
    logger.write(LogLevel::Info, "UA", "one");
    ASSERT_TRUE(logger.openFile(path.wstring()));
    logger.write(LogLevel::Info, "UA", "two");
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one"), std::string::npos);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
}

TEST_F(LoggerTest, RotationClosesRenamesAndStartsNewFile) {
    Logger& logger = Logger::instance();
    const fs::path path = folder_ / "Logs" / "sip-log.txt";
    const fs::path rotated = folder_ / "Logs" / "sip-log.1.txt";
    ASSERT_TRUE(logger.openFile(path.wstring()));
    logger.write(LogLevel::Info, "UA", "old");
    ASSERT_TRUE(logger.openFile(L""));
    logger.write(LogLevel::Info, "UA", "to no file");
    fs::rename(path, rotated);
    ASSERT_TRUE(logger.openFile(path.wstring()));
    logger.write(LogLevel::Info, "UA", "new");
    const auto oldLines = readLines(rotated);
    const auto newLines = readLines(path);
    ASSERT_EQ(oldLines.size(), 1u);
    ASSERT_EQ(newLines.size(), 1u);
    EXPECT_NE(oldLines[0].find("old"), std::string::npos);
    EXPECT_NE(newLines[0].find("new"), std::string::npos);
}

TEST_F(LoggerTest, EmptyPathWithNoFileOpenReturnsTrue) {
    EXPECT_TRUE(Logger::instance().openFile(L""));
    EXPECT_TRUE(Logger::instance().openFile(L""));
}

TEST_F(LoggerTest, FailedOpenReturnsFalseAndLeavesFileLoggingOff) {
    Logger& logger = Logger::instance();
    const fs::path first = folder_ / "first.txt";
    ASSERT_TRUE(logger.openFile(first.wstring()));
    // A folder cannot be opened as a file.
    fs::create_directories(folder_ / "dir");
    EXPECT_FALSE(logger.openFile((folder_ / "dir").wstring()));
    logger.write(LogLevel::Info, "UA", "nowhere");
    EXPECT_TRUE(readLines(first).empty());
}

TEST_F(LoggerTest, BackslashSeparatedFoldersAreCreated) {
    // The engine hands Windows paths; on Windows '\' separates, elsewhere
    // the same rule still makes the parent chain.
    Logger& logger = Logger::instance();
    const std::wstring path = (folder_ / "x").wstring() + L"\\y\\\\log.txt";
    EXPECT_TRUE(logger.openFile(path));
    logger.write(LogLevel::Info, "UA", "here");
    logger.openFile(L"");
}

TEST_F(LoggerTest, CallbackGetsLevelComponentAndMessage) {
    Logger& logger = Logger::instance();
    std::vector<std::tuple<LogLevel, std::string, std::string>> seen;
    logger.setCallback([&](LogLevel level, const std::string& component, const std::string& message) {
        seen.emplace_back(level, component, message);
    });
    logger.write(LogLevel::Error, "DNS", "no answer");
    logger.setCallback(nullptr);
    logger.write(LogLevel::Error, "DNS", "not seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<0>(seen[0]), LogLevel::Error);
    EXPECT_EQ(std::get<1>(seen[0]), "DNS");
    EXPECT_EQ(std::get<2>(seen[0]), "no answer");
}

TEST_F(LoggerTest, CallbackMayLogAndChangeSettingsWithoutDeadlock) {
    Logger& logger = Logger::instance();
    int calls = 0;
    logger.setCallback([&](LogLevel, const std::string& component, const std::string&) {
        ++calls;
        if (component == "outer") {
            logger.setLevel(LogLevel::Warn);
            logger.write(LogLevel::Info, "inner", "from the callback");
            logger.setCallback(nullptr); // replaces itself while running on its copy
        }
    });
    logger.write(LogLevel::Info, "outer", "first");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logger.level(), LogLevel::Warn);
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
    Logger& logger = Logger::instance();
    const fs::path path = folder_ / "threads.txt";
    ASSERT_TRUE(logger.openFile(path.wstring()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &logger] {
            for (int i = 0; i < 50; ++i) logger.write(LogLevel::Info, "T" + std::to_string(t), std::string(40, 'a' + t));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 200u);
    const std::regex shape(R"(.{23} \[INFO \] \[\d+\] \[T(\d)\] ([a-d])\2{39})");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace logger_test
} // namespace
} // namespace qvsip
