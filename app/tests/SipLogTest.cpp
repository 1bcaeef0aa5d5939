#include "StoreTestSupport.h"

#include "app/core/SipLog.h"
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velphone {
namespace {
namespace sip_log_test {

using storetest::StoreFolder;

constexpr uint64_t kLimit = SipLogFile::kLimit;

// Quiet standard error while a test floods the log; restored afterwards.
struct QuietLogger {
    QuietLogger() { qvsip::Logger::instance().setEchoToStderr(false); }
    ~QuietLogger() { qvsip::Logger::instance().setEchoToStderr(true); }
};

void fill(const std::string& path, uint64_t size, char c = 'x') {
    ASSERT_TRUE(replaceFileBytes(path, std::string(size, c)));
}

void logLine(const std::string& message) {
    qvsip::Logger::instance().write(qvsip::LogLevel::Debug, "UA", message);
}

TEST(SipLog, PlacesTheFileInTheLogsFolder) {
    SipLogFile log("D");
    EXPECT_EQ(log.path(), joinPath(joinPath("D", "Logs"), "sip-log.txt"));
    EXPECT_EQ(log.previousPath(), joinPath(joinPath("D", "Logs"), "sip-log.1.txt"));
    EXPECT_FALSE(log.isOpen());
}

TEST(SipLog, RotatesOnlyAboveTheLimit) {
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(createFolders(folder.file("Logs")));
    EXPECT_TRUE(log.rotate()); // no file: nothing to do

    fill(log.path(), kLimit);
    EXPECT_TRUE(log.rotate());
    EXPECT_EQ(fileSize(log.path()), kLimit);
    EXPECT_FALSE(fileSize(log.previousPath()));

    fill(log.previousPath(), 10, 'o'); // an older rotation is replaced
    fill(log.path(), kLimit + 1);
    EXPECT_TRUE(log.rotate());
    EXPECT_FALSE(fileSize(log.path()));
    EXPECT_EQ(fileSize(log.previousPath()), kLimit + 1);
}

TEST(SipLog, OpeningMovesALargeLogAsideAndStartsAnew) {
    QuietLogger quiet;
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(createFolders(folder.file("Logs")));
    fill(log.path(), kLimit + 100);
    ASSERT_TRUE(log.open());
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(fileSize(log.previousPath()), kLimit + 100);
    logLine("REGISTER sip:example.com SIP/2.0");
    log.close();
    const std::string text = readFileBytes(log.path()).value_or("");
    EXPECT_NE(text.find("[UA] REGISTER sip:example.com SIP/2.0"), std::string::npos);
    EXPECT_LT(text.size(), 200u);

    // Closed: nothing more reaches the file.
    logLine("after close");
    EXPECT_EQ(readFileBytes(log.path()).value_or(""), text);
}

TEST(SipLog, AFloodNeverGrowsTheFilePastTheLimit) {
    QuietLogger quiet;
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(log.open());
    // SIP messages as the transports log them: many lines with CR LF.
    std::string message = "INVITE sip:bob@example.com SIP/2.0\r\n";
    while (message.size() < 3000) message += "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK776asdhds\r\n";
    const uint64_t maxLine = message.size() * 2 + 100;
    uint64_t logged = 0;
    uint64_t largest = 0;
    while (logged < kLimit * 2 + kLimit / 2) {
        logLine(message);
        logged += message.size();
        largest = std::max(largest, fileSize(log.path()).value_or(0));
    }
    log.close();
    EXPECT_LE(largest, kLimit + maxLine);
    const auto previous = fileSize(log.previousPath());
    ASSERT_TRUE(previous.has_value());
    EXPECT_GT(*previous, kLimit);
    EXPECT_LE(*previous, kLimit + maxLine);
}

TEST(SipLog, PeriodicCheckRotatesOnlyWhileOpen) {
    QuietLogger quiet;
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(createFolders(folder.file("Logs")));
    fill(log.path(), kLimit + 5);
    log.check(); // closed: nothing
    EXPECT_EQ(fileSize(log.path()), kLimit + 5);

    ASSERT_TRUE(log.open());
    EXPECT_EQ(fileSize(log.previousPath()), kLimit + 5);
    log.check();
    EXPECT_EQ(fileSize(log.previousPath()), kLimit + 5); // small again: stays
    log.close();
}

TEST(SipLog, OpenFailsWhenTheFileCannotBeWritten) {
    QuietLogger quiet;
    StoreFolder folder;
    ASSERT_TRUE(folder.write("Logs", "a file where the folder should be"));
    SipLogFile log(folder.utf8());
    EXPECT_FALSE(log.open());
    EXPECT_FALSE(log.isOpen());
    SipLogFile nowhere("");
    EXPECT_FALSE(nowhere.open());
}

}  // namespace sip_log_test
} // namespace
} // namespace velphone

namespace velphone {
namespace {
namespace sip_log_test {

// When the old log cannot be replaced, logging goes on into the large file
// and loses nothing.
TEST(SipLog, AFailedMoveKeepsEveryLine) {
    QuietLogger quiet;
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(createFolders(joinPath(log.previousPath(), "in-the-way")));
    ASSERT_TRUE(log.open());
    const std::string message(4000, 'm');
    uint64_t logged = 0;
    int lines = 0;
    while (logged < kLimit + kLimit / 4) {
        logLine(message);
        logged += message.size();
        ++lines;
    }
    log.close();
    const std::string text = readFileBytes(log.path()).value_or("");
    EXPECT_GE(text.size(), logged);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), lines);
}

}  // namespace sip_log_test
} // namespace
} // namespace velphone

namespace velphone {
namespace {
namespace sip_log_test {

// Several threads log at once while the UI thread checks and finally closes
// the log: the limit holds up to the lines in flight, and closing ends it.
TEST(SipLog, ConcurrentLoggersAndAClose) {
    QuietLogger quiet;
    StoreFolder folder;
    SipLogFile log(folder.utf8());
    ASSERT_TRUE(log.open());
    constexpr int kThreads = 4;
    const std::string message(2000, 'c');
    std::atomic<uint64_t> logged{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop && logged < kLimit * 3) {
                logLine(message);
                logged += message.size();
            }
        });
    }
    uint64_t largest = 0;
    while (logged < kLimit * 2) {
        log.check();
        largest = std::max(largest, fileSize(log.path()).value_or(0));
    }
    log.close();
    const uint64_t atClose = fileSize(log.path()).value_or(0);
    while (logged < kLimit * 2 + kLimit / 4) std::this_thread::yield();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(largest, kLimit + kThreads * (message.size() + 100));
    EXPECT_EQ(fileSize(log.path()).value_or(0), atClose);
    EXPECT_TRUE(fileSize(log.previousPath()).has_value());
}

}  // namespace sip_log_test
} // namespace
} // namespace velphone
