#include "sip/TlsContext.h"

#include "foundation/Logger.h"

namespace qvsip {

std::shared_ptr<TlsContext> TlsContext::create(const TlsConfig&, std::string* error)
{
    static constexpr const char* kNoEngine = "TLS support not compiled in (build with QVSIP_WITH_OPENSSL)";
    if (error) *error = kNoEngine;
    auto& log = Logger::instance();
    if (log.shouldLog(LogLevel::Warn)) log.write(LogLevel::Warn, "TLS", kNoEngine);
    return nullptr;
}

} // namespace qvsip
