#include "sip/TransportTable.h"

#include "foundation/Logger.h"

namespace qvsip {

namespace {

size_t slotOf(TransportKind kind)
{
    auto index = static_cast<int32_t>(kind);
    return index >= 0 && index < 3 ? static_cast<size_t>(index) : 0;
}

} // namespace

void TransportTable::set(std::unique_ptr<SipTransport> transport)
{
    if (!transport) return;
    auto& slot = slots[slotOf(transport->transport())];
    slot = std::move(transport);
}

void TransportTable::setFailureHandler(SipTransport::FailureHandler handler)
{
    for (auto& slot : slots) {
        if (slot) slot->setFailureHandler(handler);
    }
}

bool TransportTable::send(const SipMessage& message, const SipTarget& target)
{
    SipTransport* transport = get(target.transport);
    if (!transport) {
        auto& log = Logger::instance();
        if (log.shouldLog(LogLevel::Warn)) {
            log.write(LogLevel::Warn, "Transport",
                      std::string("no ") + toString(target.transport) + " transport for " + target.toString());
        }
        return false;
    }
    return transport->send(message, target);
}

void TransportTable::abandonConnection(const SipTarget& target, std::chrono::steady_clock::time_point quietSince)
{
    if (SipTransport* transport = get(target.transport)) transport->abandonConnection(target, quietSince);
}

void TransportTable::stopAll()
{
    for (auto& slot : slots) {
        if (slot) slot->stop();
    }
}

SipTransport* TransportTable::get(TransportKind kind) const
{
    auto index = static_cast<int32_t>(kind);
    return index >= 0 && index < 3 ? slots[static_cast<size_t>(index)].get() : nullptr;
}

std::vector<TransportKind> TransportTable::kinds() const
{
    std::vector<TransportKind> result;
    for (const auto& slot : slots) {
        if (slot) result.push_back(slot->transport());
    }
    return result;
}

} // namespace qvsip
