#include "media/MediaTimerResolution.h"

namespace qvsip {

// Linux timers already wake within microseconds of a 10 ms deadline.
MediaTimerResolution::MediaTimerResolution() : raised_(true) {}

MediaTimerResolution::~MediaTimerResolution() = default;

}  // namespace qvsip
