#include "ua/UserAgentImpl.h"

#include "ua/Subscription.h"
#include "ua/Watcher.h"

namespace qvsip {

// Neither kind is made yet, so there is nothing to end on the wire; neither
// survives a stop.
void UserAgent::Impl::shutdownSubscriptions() {
    subscriptions.clear();
    watchers.clear();
}

}  // namespace qvsip
