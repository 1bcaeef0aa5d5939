#include "ua/UserAgentTypes.h"

#include <string>
#include <string_view>

namespace qvsip {

namespace {

struct EndWords {
    std::string_view reason;
    int low;  // status range the row holds for; 0-999 for any
    int high;
    const char* words;
};

// The first row that holds counts.
constexpr EndWords kEndWords[] = {
    {"unsubscribed", 0, 999, "stopped"},
    {"no-notify", 0, 999, "accepted, but the server never sent the state"},
    {"bad-event", 0, 999, "the server does not offer this kind of watch"},
    {"noresource", 300, 699, "the server could not be reached"},
    {"noresource", 0, 999, "the watched address no longer exists"},
    {"invariant", 0, 999, "the watched address can no longer be watched"},
    {"rejected", 408, 408, "the server did not answer"},
    {"rejected", 404, 404, "the server does not know the watched address"},
    {"rejected", 410, 410, "the server does not know the watched address"},
    {"rejected", 480, 480, "the watched address is not available"},
    {"rejected", 484, 484, "the server does not know the watched address"},
    {"rejected", 604, 604, "the server does not know the watched address"},
    {"rejected", 481, 481, "the server lost the watch and did not take it again"},
    {"rejected", 500, 599, "the server kept failing"},
    {"rejected", 1, 999, "the server refused the watch"},
    {"rejected", 0, 0, "the watched party refused the watch"},
    {"deactivated", 0, 999, "the server kept ending the watch"},
    {"timeout", 0, 999, "the server kept ending the watch"},
    {"probation", 0, 999, "the server kept ending the watch"},
    {"giveup", 0, 999, "the server kept ending the watch"},
};

}  // namespace

std::string subscriptionEndText(const SubscriptionInfo& subscription) {
    if (subscription.state != SubscriptionState::Terminated) return std::string();
    const int status = subscription.statusCode;
    std::string text = "the server ended the watch";
    for (const EndWords& row : kEndWords) {
        if (row.reason == subscription.reason && status >= row.low && status <= row.high) {
            text = row.words;
            break;
        }
    }
    if (status >= 300 && status <= 699) text += " (" + std::to_string(status) + ")";
    return text;
}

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
