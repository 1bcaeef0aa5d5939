// Message-summary bodies come from the voicemail server or any stranger's
// NOTIFY: reading one must never crash, counts stay in range, and what is read
// writes back into a body that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ua/messaging/MessageSummary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto summary = qvsip::parseMessageSummary(text);
    if (!summary) return 0;
    for (int32_t count : {summary->newMessages, summary->oldMessages, summary->newUrgent, summary->oldUrgent}) {
        if (count < 0 || count > qvsip::kMaxMessageCount) std::abort();
    }
    const auto again = qvsip::parseMessageSummary(qvsip::formatMessageSummary(*summary));
    if (!again || *again != *summary) std::abort();
    return 0;
}
