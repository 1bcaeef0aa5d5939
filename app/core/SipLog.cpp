#include "app/core/PhoneCore.h"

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
    if (settings.logToFile) sipLog.check();
}

} // namespace velphone
