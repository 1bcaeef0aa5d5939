#include "ua/presence/EventPackage.h"

#include "foundation/TextUtil.h"

namespace qvsip {

std::string contentTypeForEvent(const std::string& package) {
    if (package == "presence") return "application/pidf+xml";
    if (package == "message-summary") return "application/simple-message-summary";
    if (package == "dialog") return "application/dialog-info+xml";
    return std::string();
}

std::string eventPackage(const SipMessage& message) {
    const auto value = message.header("Event");
    if (!value) return std::string();
    std::string_view text = *value;
    if (const size_t semicolon = text.find(';'); semicolon != std::string_view::npos) text = text.substr(0, semicolon);
    return toLower(trim(text));
}

}  // namespace qvsip
