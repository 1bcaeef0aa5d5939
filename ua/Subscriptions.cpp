#include "ua/UserAgentImpl.h"

#include "ua/Subscription.h"
#include "ua/Watcher.h"

namespace qvsip {

void UserAgent::Impl::shutdownSubscriptions() {}

}  // namespace qvsip
