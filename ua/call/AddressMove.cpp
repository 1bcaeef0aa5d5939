#include <vector>

#include "foundation/SocketAddress.h"
#include "ua/UserAgentImpl.h"

namespace qvsip {

void UserAgent::Impl::refreshCallsAfterAddressChange(const std::vector<SocketAddress>& /*gone*/,
                                                     const std::vector<SocketAddress>& /*current*/) {}

}  // namespace qvsip
