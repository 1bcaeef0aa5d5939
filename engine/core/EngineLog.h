#pragma once

#include <string>

#include "foundation/Logger.h"

namespace qvsoftphone {

// One line of the engine's log (component "Softphone"), formatted only when
// the level passes.
void logEngine(qvsip::LogLevel level, const std::string& text);

} // namespace qvsoftphone
