#include "sip/DnsClient.h"

#include <fstream>
#include <sstream>

namespace qvsip {

std::vector<SocketAddress> DnsClient::platformNameservers() {
    // Read on every query, so a changed network is seen at once, as the
    // Windows build sees its adapters anew.
    std::ifstream file("/etc/resolv.conf");
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return nameserversFromResolvConf(text.str());
}

}  // namespace qvsip
