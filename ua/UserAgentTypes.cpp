#include "ua/UserAgentTypes.h"

namespace qvsip {

const char* toString(CallState state) {
    switch (state) {
        case CallState::Calling: return "Calling";
        case CallState::Proceeding: return "Proceeding";
        case CallState::Ringing: return "Ringing";
        case CallState::Incoming: return "Incoming";
        case CallState::Connected: return "Connected";
        case CallState::Disconnecting: return "Disconnecting";
        case CallState::Terminated: break;
    }
    return "Terminated";
}

const char* toString(RegistrationState state) {
    switch (state) {
        case RegistrationState::Unregistered: return "Unregistered";
        case RegistrationState::Registering: return "Registering";
        case RegistrationState::Registered: return "Registered";
        case RegistrationState::Unregistering: return "Unregistering";
        case RegistrationState::Failed: break;
    }
    return "Failed";
}

const char* toString(SubscriptionState state) {
    switch (state) {
        case SubscriptionState::Pending: return "Pending";
        case SubscriptionState::Active: return "Active";
        case SubscriptionState::Terminated: break;
    }
    return "Terminated";
}

}  // namespace qvsip
