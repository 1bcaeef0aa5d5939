#pragma once

namespace qvsoftphone {

// Why a recording ended; the values are those of the flat interface's
// SoftphoneRecordingEnd.
enum class RecordingEnd {
    Stopped = 0,    // by the host, a new recording, the end of the calls or shutdown
    WriteError = 1, // the file could not be written
    SizeLimit = 2,  // the file reached the WAV format's size limit
};

} // namespace qvsoftphone
