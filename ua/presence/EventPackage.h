#pragma once

// The event packages (RFC 6665) the user agent subscribes to and serves.
// Thread: any; free functions without state.

#include <string>

#include "foundation/SipMessage.h"

namespace qvsip {

// The body type of a package's notifications: "presence", "message-summary"
// and "dialog" have one; anything else gives an empty text.
std::string contentTypeForEvent(const std::string& package);

// The package the first Event header names, without parameters, trimmed and
// lower-cased; empty when there is no Event header.
std::string eventPackage(const SipMessage& message);

}  // namespace qvsip
