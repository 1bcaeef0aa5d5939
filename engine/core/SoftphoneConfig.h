#pragma once

#include "engine/audio/AudioDeviceConfig.h"
#include "ua/UserAgentConfig.h"

namespace qvsoftphone {

// The configuration of one engine run: the user agent's settings, the one
// account line, the audio devices and the engine's own switches. A plain value.
struct SoftphoneConfig {
    qvsip::UserAgentConfig ua;
    qvsip::LineConfig line;
    AudioDeviceConfig audio;
    // Answer every incoming call as soon as it is reported.
    bool autoAnswer = false;
    // Play ringback, ring and call-waiting tones.
    bool tones = true;
    // Hold a connected current call before making, answering or resuming another.
    bool autoHold = true;
    // Subscribe to the account's message-summary once registered.
    bool voicemailSubscribe = true;
};

} // namespace qvsoftphone
