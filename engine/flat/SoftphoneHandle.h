#pragma once

#include <memory>
#include <string>

#include "engine/core/SoftphoneEngine.h"
#include "engine/flat/CListener.h"
#include "engine/flat/Softphone.h"

// The flat interface's handle: the engine, the adapter that turns its events
// into SoftphoneEvent records, and what is kept for the next start.
// Thread: any for the engine; the kept texts are written by the setters and
// read by softphoneStart, which the host calls one at a time.
// Owner: the host, from a create function to softphoneDestroy.
struct SoftphoneHandle {
    explicit SoftphoneHandle(std::unique_ptr<qvsoftphone::AudioDevice> device) : engine(std::move(device)) {}

    qvsoftphone::SoftphoneEngine engine;
    std::shared_ptr<qvsoftphone::CListener> listener;
    std::string pushProvider;
    std::string pushPrid;
    std::string pushParam;
    bool pushPnsreg = false;
    std::string instanceId;
    int registerExpires = 0;
};
