#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "foundation/SipMessage.h"
#include "foundation/SipUri.h"
#include "foundation/SocketAddress.h"
#include "media/IceAgent.h"
#include "media/MediaSession.h"
#include "media/RtpSession.h"
#include "media/SdesCrypto.h"
#include "media/SdpSession.h"
#include "media/SrtpKeys.h"
#include "media/SrtpSession.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/RtpRef.h"

namespace qvsip {

// What offer and answer settled for one session of a call. The call holds
// the session its media follows; an early dialog that negotiated apart
// from it by UPDATE keeps its own.
struct NegotiatedSession {
    std::optional<SdpSession> remoteSdp;
    std::optional<SdpSession> localSdp;
    std::string codec;
    int32_t payloadType = -1;
    int32_t ptimeMs = 20;
    int32_t telephoneEventPt = -1;
    std::vector<SdesCrypto> cryptoOffers;
    std::optional<SrtpKeys> localKeys;
    std::optional<SrtpKeys> remoteKeys;
    std::shared_ptr<SrtpSession> srtpSession;
    // The last SRTP session started with `localKeys`. SRTP keeps its packet
    // counters per master key only while a session using the key lives; the
    // call may offer the same key again, so it keeps one alive for as long as
    // the key may be reused and a later session continues those counters
    // instead of restarting the keystream.
    std::shared_ptr<SrtpSession> localKeyCounters;
    bool srtpProfile = false;
    bool remoteHold = false;
    bool remoteIce = false;
};

// One INVITE dialog of the user agent, outgoing or incoming, with its offer
// and answer state and its media objects.
// Thread: the core's EventLoop thread only; the media objects it holds guard
// themselves.
// Owner: the core's calls map alone. Timers, transaction callbacks and posted
// tasks carry the call id and look the call up again; destroying the record
// destroys the RTP session it still owns (its ports go back to the pool).
struct UserAgent::Impl::Call : NegotiatedSession {
    using Negotiated = NegotiatedSession;
    int32_t id = -1;
    int32_t lineId = -1;
    bool incoming = false;
    CallState state = CallState::Calling;
    int32_t statusCode = 0;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    NameAddr localAddr;
    NameAddr remoteAddr;
    SipUri remoteTarget;
    std::vector<std::string> routeSet;
    uint32_t localCSeq = 0;
    uint32_t remoteCSeq = 0;
    SipTarget target;
    std::vector<std::string> peerAllow;
    bool peer100rel = false;
    SipMessage invite;
    uint32_t inviteCSeq = 0;
    std::vector<SipTarget> targets;
    uint64_t targetIndex = 0;
    bool provisionalReceived = false;
    bool cancelPending = false;
    int32_t authAttempts = 0;
    uint32_t nonceCount = 0;
    std::string authHeaderName;
    std::string authHeaderValue;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
    SipMessage ack;
    uint64_t noAnswerTimer = 0;
    std::string serverTxKey;
    SipMessage final2xx;
    SipTarget retransmitTarget;
    uint64_t retransmitTimer = 0;
    uint64_t ackWaitTimer = 0;
    uint64_t retransmitIntervalMs = 0;
    bool answerPending = false;
    SipMessage reliable1xx;
    uint32_t localRSeq = 0;
    bool reliable1xxPending = false;
    uint64_t reliable1xxTimer = 0;
    uint64_t prackTimer = 0;
    uint64_t reliable1xxIntervalMs = 0;
    bool offerPending = false;
    bool reofferUsesUpdate = false;
    bool reofferWithSdp = false;
    bool refreshPending = false;
    int32_t sessionExpires = 0;
    bool sessionRefresher = false;
    bool peerSupportsTimer = false;
    int32_t minSE = 0;
    int32_t sessionRetries = 0;
    int32_t sessionRefreshCount = 0;
    uint64_t sessionTimer = 0;
    std::string endReason;
    uint32_t reofferCSeq = 0;
    uint64_t reofferRetryTimer = 0;
    // 491 answers to the re-offer in progress; beyond a few it fails.
    int32_t reofferGlareRetries = 0;
    // A hold or resume asked for while our 2xx still waits for its ACK: the
    // re-offer goes out once the ACK is in.
    bool reofferAfterAck = false;
    bool localHold = false;
    std::unique_ptr<RtpSession> rtpSession;
    std::shared_ptr<RtpRef> rtpRef;
    std::shared_ptr<MediaSession> media;
    // The To tag of the provisional response whose answer is `remoteSdp`: an
    // early answer belongs to that early dialog only (RFC 3261 13.2.2.4).
    std::string earlyAnswerTag;

    // One early dialog of our INVITE, one per fork that answered it
    // provisionally, with what a dialog holds (RFC 3261 12.1.2): its remote
    // target and route set, whose first hop is `target`, its CSeq numbers,
    // its own answer to our offer (RFC 3261 13.2.2.4) and its own RSeq space
    // (RFC 3262 section 4).
    struct EarlyDialog {
        std::string tag;
        std::optional<SdpSession> answer;
        uint32_t lastRSeq = 0;
        bool rseqSeen = false;
        SipUri remoteTarget;
        std::vector<std::string> routeSet;
        SipTarget target;
        // Our last request in it (PRACK); 0 none beyond the INVITE.
        uint32_t localCSeq = 0;
        uint32_t remoteCSeq = 0;
        // Its session when an UPDATE in it changed what `answer` settled
        // while the media followed another fork; `answer` is then its offer.
        std::optional<Negotiated> session;
    };
    // Bounded: a peer that keeps inventing tags gets no more dialogs.
    std::vector<EarlyDialog> earlyDialogs;
    EarlyDialog* earlyDialog(const std::string& tag) {
        for (EarlyDialog& dialog : earlyDialogs) {
            if (dialog.tag == tag) return &dialog;
        }
        return nullptr;
    }
    // The crypto lines of our INVITE's offer, which every fork answers.
    std::vector<SdesCrypto> offeredCrypto;
    // Until a 2xx confirms one dialog, another fork may still answer: an
    // early answer without ICE keeps the ICE agent for it.
    bool finalAnswerPending = false;
    uint32_t sdpSessionId = random32();
    uint64_t sdpVersion = 1;
    std::shared_ptr<IceAgent> iceAgent;
    bool iceGatheringDone = false;
    bool iceChecksStarted = false;
    IceState iceState = IceState::New;
    std::optional<SocketAddress> iceRtpRemote;
    std::optional<SocketAddress> iceRtcpRemote;
    int32_t pendingPreparations = 0;
    std::deque<char> infoDigits;
    bool infoInFlight = false;
    int32_t referCallId = -1;
    int32_t replacesCallId = -1;
    uint32_t referCSeq = 0;
    bool referSubscriptionActive = false;
    // When the subscription of our REFER runs out, as its last NOTIFY said
    // (64 x T1 after the REFER before any): how long it may outlive the call.
    std::chrono::steady_clock::time_point referExpiry{};

    // To tags of other forks of our INVITE whose 2xx we acknowledged and
    // ended with BYE; a retransmission of such a 2xx gets its ACK, not
    // another BYE. Bounded: a peer cannot make it grow without end.
    std::vector<std::string> endedForks;
};

// What a call leaves when it ends while the subscription of our REFER still
// runs: that subscription is a usage of the dialog of its own (RFC 5057
// section 5), whose NOTIFYs still report how the transfer ended.
// Owner: the core's endedRefers map, keyed by the id the call had; it goes
// with the final NOTIFY, the end of the subscription or the core's stop.
struct UserAgent::Impl::EndedRefer {
    int32_t id = -1;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    uint32_t referCSeq = 0;
    // The call as it was reported Terminated.
    CallInfo info;
    uint64_t expiryTimer = 0;
};

// The result of the codec choice: the local codec's name, the peer's payload
// type and the packet time; `mediaIndex` is the m-line it was found in.
struct UserAgent::Impl::CodecChoice {
    std::string codec;
    int32_t payloadType = -1;
    int32_t ptimeMs = 20;
    size_t mediaIndex = 0;
};

// The "tag" header parameter of an address: set (replacing one it carries)
// and read (empty when absent).
void setTagParam(NameAddr& addr, const std::string& tag);
std::string tagParam(const NameAddr& addr);

// The call's negotiated session taken out whole, and put back whole.
UserAgent::Impl::Call::Negotiated negotiatedOf(const UserAgent::Impl::Call& call);
void setNegotiated(UserAgent::Impl::Call& call, const UserAgent::Impl::Call::Negotiated& negotiated);

// The offer/answer helpers that need no call.
SdpDirection answerDirection(SdpDirection offered, bool localHold);
SdpDirection holdDirection(const UserAgent::Impl::Call& call);
SdpDirection holdDirection(bool localHold, bool remoteHold);
const SdpMedia* firstAudioMedia(const SdpSession& sdp);
std::optional<std::string> sdpAttribute(const SdpSession& sdp, const SdpMedia& media, std::string_view name);

// The comma-separated items of every header of that name (Allow, Supported,
// Require), trimmed, empty ones left out; and whether one of them equals the
// given item, ignoring case.
std::vector<std::string> headerItems(const SipMessage& message, std::string_view name);
bool headerListsItem(const SipMessage& message, std::string_view name, std::string_view item);
// Whether one comma-separated item of the values equals the item, ignoring
// case and surrounding blanks (the peer's Allow values as kept).
bool listContains(const std::vector<std::string>& values, std::string_view item);

}  // namespace qvsip
