#include "ua/messaging/MessageSummary.h"

#include "foundation/TextUtil.h"

namespace qvsip {
namespace {

// A count as the server writes it: decimal digits only, at most
// kMaxMessageCount; anything else (a sign, letters, a number past the range)
// reads as 0 rather than as whatever an overflow would make of it.
int32_t readCount(std::string_view text) {
    text = trim(text);
    if (text.empty()) return 0;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > kMaxMessageCount) return 0;
    }
    return static_cast<int32_t>(value);
}

// "new/old" into the two counts; a text without '/' leaves them as they are.
void readPair(std::string_view text, int32_t& first, int32_t& second) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return;
    first = readCount(text.substr(0, slash));
    second = readCount(text.substr(slash + 1));
}

}  // namespace

std::optional<MessageSummary> parseMessageSummary(std::string_view body) {
    MessageSummary summary;
    bool sawWaiting = false;
    for (std::string_view line : split(body, '\n')) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Messages-Waiting")) {
            summary.messagesWaiting = iequals(value, "yes");
            sawWaiting = true;
        } else if (iequals(name, "Message-Account")) {
            summary.messageAccount = std::string(value);
        } else if (iequals(name, "Voice-Message")) {
            const size_t paren = value.find('(');
            readPair(value.substr(0, paren), summary.newMessages, summary.oldMessages);
            if (paren != std::string_view::npos) {
                const std::string_view urgent = value.substr(paren + 1);
                readPair(urgent.substr(0, urgent.find(')')), summary.newUrgent, summary.oldUrgent);
            }
        }
    }
    if (!sawWaiting) return std::nullopt;
    return summary;
}

std::string formatMessageSummary(const MessageSummary& summary) {
    std::string out = "Messages-Waiting: ";
    out += summary.messagesWaiting ? "yes" : "no";
    out += "\r\n";
    if (!summary.messageAccount.empty()) out += "Message-Account: " + summary.messageAccount + "\r\n";
    out += "Voice-Message: " + std::to_string(summary.newMessages) + "/" + std::to_string(summary.oldMessages) +
           " (" + std::to_string(summary.newUrgent) + "/" + std::to_string(summary.oldUrgent) + ")\r\n";
    return out;
}

}  // namespace qvsip
