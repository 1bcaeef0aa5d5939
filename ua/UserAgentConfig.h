#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/IceConfig.h"
#include "media/RtpIoService.h"
#include "media/SrtpKeys.h"
#include "sip/TlsContext.h"
#include "sip/TransportKind.h"
#include "ua/UserAgentTypes.h"

namespace qvsip {

// The settings of one user agent as a whole. Moved into the core when the user
// agent is made and never changed afterwards.
struct UserAgentConfig {
    UserAgentConfig();

    std::string bindAddress = "0.0.0.0";
    uint16_t port = 5060;
    uint16_t tlsPort = 5061;
    bool enableUdp = true;
    bool enableTcp = true;
    bool enableTls = false;
    TlsConfig tls;
    int32_t keepAliveSec = 30;
    std::string publicAddress;
    std::string userAgent = "Velmora Networks SIP SDK v5.0";
    std::chrono::milliseconds t1{500};
    std::chrono::milliseconds t2{4000};
    std::chrono::milliseconds t4{5000};
    bool useDns = true;
    std::vector<std::string> dnsServers;
    uint16_t rtpPortMin = 20000;
    uint16_t rtpPortMax = 30000;
    uint64_t maxCalls = 32;
    std::vector<std::string> codecs{"PCMU", "PCMA", "G729", "GSM"};
    int32_t ptimeMs = 20;
    RtpIoMode rtpIoMode = RtpIoMode::Shared;
    int32_t noAnswerTimeoutSec = 120;
    bool autoRinging = true;
    bool enable100rel = true;
    int32_t sessionExpires = 1800;
    int32_t minSE = 90;
    bool preferUpdate = false;
    bool acceptRefer = true;
    bool hangupAfterTransfer = true;
    bool autoAnswerReplaces = true;
    DtmfMethod dtmfMethod = DtmfMethod::Auto;
    int32_t telephoneEventPayloadType = 101;
    int32_t inbandDtmfDetection = 1;
    bool presenceServer = true;
    int32_t minWatcherExpires = 60;
    int32_t maxWatcherExpires = 3600;
    int32_t srtpMode = 0;
    std::vector<SrtpSuite> srtpSuites{SrtpSuite::AesCm128HmacSha1_80, SrtpSuite::AesCm128HmacSha1_32};
    bool iceEnabled = false;
    IceConfig ice;
};

// The settings of one account line; copied into the line's record by addLine.
struct LineConfig {
    std::string user;
    std::string authUser;
    std::string password;
    std::string domain;
    std::string proxy;
    std::string displayName;
    std::optional<TransportKind> transport;
    int32_t expires = 3600;
    bool registerEnabled = true;
    bool publishPresence = false;
    std::string instanceId;
    PushParams push;
};

}  // namespace qvsip
