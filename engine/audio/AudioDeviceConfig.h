#pragma once

#include <string>

namespace qvsoftphone {

// Which endpoints the WASAPI device opens and how; part of the engine's
// configuration. A plain value.
struct AudioDeviceConfig {
    // Endpoint id or friendly name, or part of one; "" = the default
    // communications endpoint.
    std::string captureDevice;
    std::string playoutDevice;
    // The wanted engine period.
    int periodMs = 10;
    // Declare the streams as communications audio.
    bool communications = true;
    // Carried into the device and its streams; nothing reads it.
    bool audioOption = false;

    bool operator==(const AudioDeviceConfig&) const = default;
};

} // namespace qvsoftphone
