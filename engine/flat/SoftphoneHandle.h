#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/SoftphoneEngine.h"
#include "engine/flat/CListener.h"
#include "engine/flat/Softphone.h"

// The flat interface's handle: the engine, the adapter that turns its events
// into SoftphoneEvent records, and what is kept for the next start.
// Thread: any. The kept values are written by the setters and read by
// softphoneStart, possibly at once on different threads: keptMutex guards them.
// Owner: the host, from a create function to softphoneDestroy.
struct SoftphoneHandle {
    explicit SoftphoneHandle(std::unique_ptr<qvsoftphone::AudioDevice> device) : engine(std::move(device)) {}

    qvsoftphone::SoftphoneEngine engine;
    std::shared_ptr<qvsoftphone::CListener> listener;
    std::mutex keptMutex;
    // Counts the changes of the push values, so that a start that read them
    // before a change passes the change on to its run.
    uint64_t pushChanges = 0;
    std::string pushProvider;
    std::string pushPrid;
    std::string pushParam;
    bool pushPnsreg = false;
    std::string instanceId;
    int registerExpires = 0;
};
