// Message-summary bodies read and written.

#include <gtest/gtest.h>

#include <string>

#include "ua/messaging/MessageSummary.h"

namespace qvsip {
namespace {
namespace message_summary_test {

struct ParseCase {
    const char* name;
    std::string body;
    bool present;
    MessageSummary expected;
};

const ParseCase kParseCases[] = {
    {"counts", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", true, {true, "", 2, 8, 0, 2}},
    {"lower case and YES", "messages-waiting: YES\r\nvoice-message: 1/0 (1/0)\r\n", true, {true, "", 1, 0, 1, 0}},
    {"no", "Messages-Waiting: no\r\n", true, {false, "", 0, 0, 0, 0}},
    {"other value", "Messages-Waiting: maybe\r\n", true, {false, "", 0, 0, 0, 0}},
    {"without waiting line", "Voice-Message: 2/8 (0/2)\r\n", false, {}},
    {"empty", "", false, {}},
    {"account", "Messages-Waiting: yes\r\nMessage-Account: sip:*97@example.com\r\nVoice-Message: 1/2\r\n", true,
     {true, "sip:*97@example.com", 1, 2, 0, 0}},
    {"blank after slash", "Messages-Waiting: yes\r\nVoice-Message: 3/ 5\r\n", true, {true, "", 3, 5, 0, 0}},
    {"no slash", "Messages-Waiting: yes\r\nVoice-Message: 2\r\n", true, {true, "", 0, 0, 0, 0}},
    {"letters", "Messages-Waiting: yes\r\nVoice-Message: a/b (c/d)\r\n", true, {true, "", 0, 0, 0, 0}},
    {"missing paren", "Messages-Waiting: yes\r\nVoice-Message: 4/5 (1/2\r\n", true, {true, "", 4, 5, 1, 2}},
    {"LF only", "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n", true, {true, "", 2, 8, 0, 2}},
    {"later line wins", "Messages-Waiting: yes\r\nVoice-Message: 1/1\r\nVoice-Message: 7/9\r\nMessages-Waiting: no\r\n",
     true, {false, "", 7, 9, 0, 0}},
    {"other classes ignored",
     "Messages-Waiting: yes\r\nFax-Message: 9/9 (9/9)\r\n\r\nVoice-Message: 1/0\r\nnot a header\r\n", true,
     {true, "", 1, 0, 0, 0}},
    // Counts from a peer are believed only within range.
    {"negative", "Messages-Waiting: yes\r\nVoice-Message: -3/4 (-1/2)\r\n", true, {true, "", 0, 4, 0, 2}},
    {"overflowing", "Messages-Waiting: yes\r\nVoice-Message: 99999999999999999999/2147483648\r\n", true,
     {true, "", 0, 0, 0, 0}},
    {"largest believed", "Messages-Waiting: yes\r\nVoice-Message: 999999/1000000\r\n", true,
     {true, "", 999999, 0, 0, 0}},
    {"plus sign", "Messages-Waiting: yes\r\nVoice-Message: +3/4\r\n", true, {true, "", 0, 4, 0, 0}},
    {"colon in value", "Messages-Waiting: yes\r\nMessage-Account: sip:vm@h:5060\r\n", true,
     {true, "sip:vm@h:5060", 0, 0, 0, 0}},
};

TEST(ParseMessageSummary, Table) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.name);
        const auto read = parseMessageSummary(c.body);
        ASSERT_EQ(read.has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(*read, c.expected);
        }
    }
}

TEST(FormatMessageSummary, EmptySummaryIsTwoLines) {
    EXPECT_EQ(formatMessageSummary(MessageSummary{}), "Messages-Waiting: no\r\nVoice-Message: 0/0 (0/0)\r\n");
}

TEST(FormatMessageSummary, AccountAndCounts) {
    const MessageSummary summary{true, "sip:vm@example.com", 3, 12, 1, 0};
    EXPECT_EQ(formatMessageSummary(summary),
              "Messages-Waiting: yes\r\nMessage-Account: sip:vm@example.com\r\nVoice-Message: 3/12 (1/0)\r\n");
    EXPECT_EQ(parseMessageSummary(formatMessageSummary(summary)), summary);
    EXPECT_EQ(formatMessageSummary({false, "", -1, 0, 0, 0}), "Messages-Waiting: no\r\nVoice-Message: -1/0 (0/0)\r\n");
}

}  // namespace message_summary_test
}  // namespace
}  // namespace qvsip
