#include "sip/SipTarget.h"

namespace qvsip {

std::string SipTarget::toString() const
{
    std::string text = qvsip::toString(transport);
    text += ':';
    text += address.toString();
    if (connectionId != 0) {
        text += '#';
        text += std::to_string(connectionId);
    }
    return text;
}

bool SipTarget::sameConnection(const SipTarget& other) const
{
    return connectionId != 0 && connectionId == other.connectionId && transport == other.transport;
}

} // namespace qvsip
