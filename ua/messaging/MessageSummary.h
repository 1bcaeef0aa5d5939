#pragma once

// Message-summary bodies (RFC 3842) read into and written from MessageSummary.
// Thread: any; free functions without state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ua/UserAgentTypes.h"

namespace qvsip {

// Counts above this are not believed and read as 0, like any other value that
// is not a count.
inline constexpr int32_t kMaxMessageCount = 999999;

// Empty when the body has no Messages-Waiting line.
std::optional<MessageSummary> parseMessageSummary(std::string_view body);

std::string formatMessageSummary(const MessageSummary& summary);

}  // namespace qvsip
