#include "media/MediaTimerResolution.h"

#include <windows.h>
#include <timeapi.h>

namespace qvsip {

MediaTimerResolution::MediaTimerResolution() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

MediaTimerResolution::~MediaTimerResolution() {
    if (raised_) timeEndPeriod(1);
}

}  // namespace qvsip
