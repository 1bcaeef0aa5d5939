#pragma once

#include "engine/audio/AudioDevice.h"
#include "engine/audio/AudioDeviceConfig.h"

#include <memory>
#include <string>
#include <vector>

namespace qvsoftphone {

// A new WASAPI device for the Windows audio endpoints with a copy of the
// settings: one capture and one render stream in shared, event-driven mode,
// each on its own thread under the "Pro Audio" scheduler task, converting
// between the endpoint's mix format and the engine's blocks, and reopening a
// stream lost while running. Without a capture endpoint, at start or later,
// playout runs on and silent blocks keep the capture pace until one opens;
// without a playout endpoint the start fails. Other platforms have no
// endpoints: there the device fails to start with a message saying so.
std::unique_ptr<AudioDevice> createWasapiAudioDevice(const AudioDeviceConfig& config);
// The device the engine makes when it was given none.
std::unique_ptr<AudioDevice> createDefaultAudioDevice(const AudioDeviceConfig& config);

// One line per active endpoint, capture first: "capture: " or "playout: ",
// the friendly name, and "  [default communications]" for the default
// communications endpoint of that direction. Empty when the endpoints cannot
// be listed.
std::vector<std::string> listAudioDevices();

} // namespace qvsoftphone
