#include <vector>

#include "foundation/SocketAddress.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

void UserAgent::Impl::onLocalAddressesChanged(const std::vector<SocketAddress>& gone,
                                              const std::vector<SocketAddress>& current) {
    refreshCallsAfterAddressChange(gone, current);
}

}  // namespace qvsip
