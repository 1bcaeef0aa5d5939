#include "app/core/PhoneCore.h"

#include "app/store/FileIo.h"

namespace velphone {

std::string PhoneCore::sipLogPath() const {
    return sipLog.path();
}

void PhoneCore::rotateSipLog() {
    sipLog.rotate();
}

void PhoneCore::applySipLogSetting() {
    if (!settings.logToFile) {
        sipLog.close();
        return;
    }
    // The setting stays on when the file cannot be written; the user sees why
    // there is no log.
    if (!sipLog.open()) showNotice("Cannot write the SIP log");
}

void PhoneCore::checkSipLog() {
    if (!settings.logToFile) return;
    if (sipLog.isOpen()) {
        sipLog.check();
        return;
    }
    // A log that could not be opened is tried again only once it has grown
    // too large and is moved aside.
    const std::optional<uint64_t> size = fileSize(sipLog.path());
    if (size && *size > SipLogFile::kLimit) sipLog.open();
}

} // namespace velphone
