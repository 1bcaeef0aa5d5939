#include "ua/UserAgentImpl.h"

#include "ua/call/Call.h"

namespace qvsip {

// A call made for an accepted REFER reports its progress to the call that
// received it; nothing accepts a REFER yet.
void UserAgent::Impl::reportTransferProgress(const Call& newCall) {}

}  // namespace qvsip
