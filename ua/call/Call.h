#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/NameAddr.h"
#include "foundation/Random.h"
#include "foundation/SipCSeq.h"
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
#include "sip/DigestAuthenticator.h"
#include "sip/SipTarget.h"
#include "ua/UserAgentImpl.h"
#include "ua/call/RtpRef.h"

namespace qvsip {

// What offer and answer settled for the session of one dialog.
struct NegotiatedSession {
    std::optional<SdpSession> remoteSdp;
    std::optional<SdpSession> localSdp;
    std::string codec;
    int32_t payloadType = -1;
    int32_t ptimeMs = 20;
    int32_t telephoneEventPt = -1;
    // Formats and telephone-event numbers the peer may send besides
    // `payloadType` and `telephoneEventPt`; empty when we answered, as we
    // receive only what our answer lists.
    std::vector<ReceiveFormat> receiveFormats;
    std::vector<int32_t> receiveEventPts;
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
    // The far end holds us, as its offers (or an inactive answer to our
    // active offer) declare it: what the phone shows.
    bool remoteHold = false;
    // The peer's last offer or answer lets us send on the stream; apart from
    // remoteHold, since an answer may stop our sending without holding us.
    bool peerReceives = true;
    // The direction of the stream we took in the peer's last offer, which
    // our answer to it follows.
    SdpDirection offeredDirection = SdpDirection::SendRecv;
    bool remoteIce = false;
};

// The two ends that every dialog of one INVITE shares: the line, the
// Call-ID, our address with our tag and the peer's address (RFC 3261
// section 12: the forks of one INVITE differ only in the remote tag).
struct DialogEnds {
    int32_t lineId = -1;
    std::string callId;
    std::string localTag;
    // Our address, the From of our in-dialog requests; its tag is localTag.
    NameAddr localAddr;
    // The peer's address without its tag: the dialled URI, then the To of
    // the 2xx; each dialog adds its own remote tag.
    NameAddr remoteAddr;
    // Where our INVITE went (the server in use), or where the peer's came
    // from: a dialog's first hop when an outbound proxy takes every request
    // or its remote target names no address of its own.
    SipTarget inviteTarget;
    // Whether our INVITE went to inviteTarget through the account's servers.
    bool inviteThroughOwnServer = false;

    UserAgent::Impl::DialogOrigin origin() const { return {inviteTarget, inviteThroughOwnServer}; }
};

// A dialog's remote target and the first hop toward it through the route
// set: the Request-URI of each request in the dialog and where it is sent.
// One value, so that a target refresh moves both (RFC 3261 sections
// 12.2.1.1 and 12.2.1.2); set only by UserAgent::Impl::setRemoteTarget.
struct RemoteTarget {
    SipUri uri;
    SipTarget hop;
};

// Where one dialog's requests go and how they are numbered (RFC 3261
// section 12.1.2): the remote tag, the route set, the remote target with
// its first hop, and our last CSeq in it.
struct DialogRoute {
    std::string remoteTag;
    std::vector<std::string> routeSet;
    RemoteTarget remoteTarget;
    uint32_t localCSeq = 0;
};

// One dialog of a call's INVITE, early or confirmed, with what the peer
// declared in it and its own offer/answer session (RFC 3264 section 8:
// each dialog of a forked INVITE is a session of its own, with our o=
// version counting in it alone). An outgoing INVITE has one per fork that
// answered it; the 2xx confirms one of them, or a new one. An incoming
// call has one.
struct CallDialog : DialogRoute, NegotiatedSession {
    uint32_t remoteCSeq = 0;
    // What the peer allows and supports in this dialog (RFC 3261 section
    // 20.5: Allow names the methods of the UA that sent it).
    std::vector<std::string> peerAllow;
    bool peer100rel = false;
    bool peerSupportsTimer = false;
    // The session interval this dialog negotiated (RFC 4028).
    int32_t sessionExpires = 0;
    bool sessionRefresher = false;
    // Its RSeq space (RFC 3262 section 4).
    uint32_t lastRSeq = 0;
    bool rseqSeen = false;
    // The o= version of our next description in it.
    uint64_t sdpVersion = 1;
    // Its early answer to our INVITE's offer, kept unapplied while the media
    // follows another fork; set only while remoteSdp is not.
    std::optional<SdpSession> answer;
};

// One call: its INVITE (one per attempt), the dialog the call follows and
// the other dialogs the INVITE made, and the media objects.
// Whose each field is: DialogEnds, every dialog of the INVITE; the
// CallDialog base, the dialog the call follows (the confirmed one, or
// before the 2xx the fork whose early answer the media plays; before that
// a dialog without tag that holds our offer); everything declared here,
// the call's or its INVITE's.
// Thread: the core's EventLoop thread only; the media objects it holds guard
// themselves.
// Owner: the core's calls map alone. Timers, transaction callbacks and posted
// tasks carry the call id and look the call up again; destroying the record
// destroys the RTP session it still owns (its ports go back to the pool).
struct UserAgent::Impl::Call : DialogEnds, CallDialog {
    using Negotiated = NegotiatedSession;
    int32_t id = -1;
    bool incoming = false;
    CallState state = CallState::Calling;
    int32_t statusCode = 0;

    // ---- the INVITE ----
    SipMessage invite;
    uint32_t inviteCSeq = 0;
    std::vector<SipTarget> targets;
    uint64_t targetIndex = 0;
    // The dialog as our INVITE leaves it, before any fork answered: no
    // tag, the Request-URI, our offer. Each fork's dialog starts from it;
    // none before the INVITE goes and once a 2xx confirmed one. Held apart:
    // inline it would double every call record for a while of its life.
    std::unique_ptr<const CallDialog> offered;
    // The INVITE's other dialogs, one per fork the call does not follow.
    // Bounded: a peer that keeps inventing tags gets no more dialogs.
    std::vector<CallDialog> forks;
    bool provisionalReceived = false;
    bool cancelPending = false;
    // The caller's CANCEL said another fork took the call (RFC 3326).
    bool completedElsewhere = false;
    // An incoming call whose INVITE came from its line's own servers.
    bool fromOwnServer = false;
    // The challenges answered for the INVITE and the requests of its dialog,
    // and what the INVITE under way answered of them.
    DigestAuthenticator auth;
    DigestAttempt inviteAttempt;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
    uint64_t noAnswerTimer = 0;
    // Until a 2xx confirms one dialog, another fork may still answer: an
    // early answer without ICE keeps the ICE agent for it.
    bool finalAnswerPending = false;

    // ---- exchanges in the dialog the call follows ----
    SipMessage ack;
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
    // The INVITE came without an offer and our reliable 180 carries ours;
    // its answer comes in the PRACK (RFC 3262 section 5).
    bool offerInRinging = false;
    // That 180 waits for the ICE candidates its offer lists.
    bool ringingPending = false;
    bool offerPending = false;
    bool reofferUsesUpdate = false;
    bool reofferWithSdp = false;
    bool refreshPending = false;
    int32_t minSE = 0;
    int32_t sessionRetries = 0;
    int32_t sessionRefreshCount = 0;
    uint64_t sessionTimer = 0;
    // When the session runs out unless a refresh extends it, and the tries
    // of a refresh refused since the last one that did.
    std::chrono::steady_clock::time_point sessionEnd{};
    int32_t refreshRetries = 0;
    // The peer answered our UPDATE 405 or 501: whatever its Allow says,
    // re-offers go as re-INVITEs.
    bool updateRefused = false;
    std::string endReason;
    uint32_t reofferCSeq = 0;
    // The copy of our re-INVITE last sent: its ACK carries its credentials.
    SipMessage reinvite;
    uint64_t reofferRetryTimer = 0;
    // 491 answers to the re-offer in progress; beyond a few it fails.
    int32_t reofferGlareRetries = 0;
    // A hold or resume asked for while our 2xx still waits for its ACK: the
    // re-offer goes out once the ACK is in.
    bool reofferAfterAck = false;
    bool localHold = false;

    // ---- moves between networks ----
    // The local address our last description was made for, before a NAT
    // mapping or ICE named another: where the peer reaches our Contact and,
    // without those, our media.
    std::string advertisedHost;
    // Our address moved and the peer has not been told yet.
    bool addressRefreshDue = false;
    // The re-offer in flight tells the peer our new address.
    bool addressRefreshSent = false;
    // The next try of that re-offer while another exchange of the dialog runs.
    uint64_t addressRefreshTimer = 0;

    // ---- media ----
    std::unique_ptr<RtpSession> rtpSession;
    std::shared_ptr<RtpRef> rtpRef;
    std::shared_ptr<MediaSession> media;
    uint32_t sdpSessionId = random32();
    std::shared_ptr<IceAgent> iceAgent;
    bool iceGatheringDone = false;
    bool iceChecksStarted = false;
    IceState iceState = IceState::New;
    std::optional<SocketAddress> iceRtpRemote;
    std::optional<SocketAddress> iceRtcpRemote;
    // Where STUN saw our RTP and RTCP sockets. Every description the call
    // sends without ICE names them, so a far end that speaks no ICE keeps
    // sending through the NAT once the agent is gone.
    std::optional<SocketAddress> mappedRtp;
    std::optional<SocketAddress> mappedRtcp;
    // The far end spoke no ICE before gathering ended: the agent goes once
    // it has learnt the mapped addresses.
    bool dropIceWhenGathered = false;
    int32_t pendingPreparations = 0;

    // ---- DTMF and transfer ----
    // Digits waiting to go by INFO; `automatic` where INFO was the automatic
    // choice, which tones replace once the peer refuses INFO.
    struct QueuedDigit {
        char digit = '\0';
        bool automatic = false;
    };
    std::deque<QueuedDigit> infoDigits;
    bool infoInFlight = false;
    // The peer answered an INFO 405 or 501: it takes none.
    bool infoRefused = false;
    int32_t referCallId = -1;
    int32_t replacesCallId = -1;
    // A REFER of the peer was taken in this dialog: the NOTIFYs of each
    // later one name it by id (RFC 3515 section 2.4.6).
    bool referTaken = false;
    uint32_t referCSeq = 0;
    // The subscription of our REFER reported the transfer's final status
    // and runs on until its terminated NOTIFY.
    bool referFinalReported = false;
    // When the subscription of our REFER runs out, as its last NOTIFY said
    // (64 x T1 after the REFER before any): how long it may outlive the call.
    std::chrono::steady_clock::time_point referExpiry{};
    uint64_t referExpiryTimer = 0;

    CallDialog& dialog() { return *this; }
    const CallDialog& dialog() const { return *this; }
    // The dialog of that remote tag: the one the call follows or another
    // fork's (none once a 2xx confirmed one); null when there is none.
    CallDialog* dialogOf(const std::string& tag) {
        if (remoteTag == tag) return this;
        for (CallDialog& fork : forks) {
            if (fork.remoteTag == tag) return &fork;
        }
        return nullptr;
    }
};

// What the first 2xx of our INVITE leaves for 64 x T1, whatever becomes of
// the call (RFC 3261 section 13.2.2.4, RFC 6026): a 2xx of the confirmed
// fork gets its ACK again, the 2xx of every other fork its ACK and a BYE.
// A copy of the INVITE sent again after a challenge leaves one too, with no
// confirmed fork: every 2xx of that copy is another dialog's.
// Owner: the core's answeredInvites map, keyed by the call's id and the
// copy's CSeq; it goes when its timer fires or with the core's stop.
struct UserAgent::Impl::AnsweredInvite : DialogEnds {
    int32_t id = -1;
    // The INVITE's Request-URI and credentials, for its ACKs.
    SipUri requestUri;
    std::vector<std::pair<std::string, std::string>> credentials;
    uint32_t inviteCSeq = 0;
    // The challenges the call answered, for the BYE of another fork.
    DigestAuthenticator auth;
    std::string confirmedTag;
    // The ACK of the confirmed 2xx and where it went.
    SipMessage ack;
    SipTarget ackTarget;
    // The early dialogs of the other forks, whose BYE follows their PRACKs.
    std::vector<DialogRoute> forks;
    // Forks whose 2xx we ended with BYE: a retransmission gets its ACK only.
    // Bounded: a peer cannot make it grow without end.
    std::vector<std::string> endedForks;
    // Whether any 2xx came. A call that ended before one (cancelled, or
    // refused by the forks that answered first) leaves the record with no
    // confirmed fork for 64 x T1; its first 2xx starts the window.
    bool answered = false;
    uint64_t expiryTimer = 0;
};

// What a call leaves when it ends while the subscription of our REFER still
// runs: that subscription is a usage of the dialog of its own (RFC 5057
// section 5), whose NOTIFYs still report how the transfer ended.
// Owner: the core's endedRefers map, keyed by the id the call had; it goes
// with the terminated NOTIFY, the subscription's expiry or the core's stop.
struct UserAgent::Impl::EndedRefer {
    int32_t id = -1;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    uint32_t referCSeq = 0;
    bool finalReported = false;
    // The call as it was reported Terminated.
    CallInfo info;
    uint64_t expiryTimer = 0;
};

// The subscription a REFER of the peer made (RFC 3515): NOTIFYs in the
// REFER's dialog tell how the call it placed goes, until the final one. A
// usage of that dialog of its own (RFC 5057 section 5), it outlives the
// call the REFER came in.
// Owner: the core's referSubscriptions map, keyed by that call's id and
// the REFER's CSeq; it goes with its final NOTIFY, a NOTIFY the transferor
// refuses 481 or leaves unanswered, an unsubscribe, or the core's stop.
struct UserAgent::Impl::ReferSubscription {
    int32_t callId = -1;
    uint32_t referCSeq = 0;
    // The call the REFER placed; -1 until it is made.
    int32_t newCallId = -1;
    // The NOTIFYs carry "id" with the REFER's CSeq: a later REFER of the dialog.
    bool named = false;
    // What the last NOTIFY told, told again on a refresh.
    int32_t status = 100;
    std::string reason = "Trying";
    // The duration each active NOTIFY names; a refreshing SUBSCRIBE sets it.
    int32_t expires = 60;
    // Tells the state again before the duration named runs out, for a
    // transferor that does not refresh.
    uint64_t timer = 0;
};

// The dialog of a call that ended while subscriptions of REFERs it carried
// still report: their NOTIFYs go on in it, and its refreshing SUBSCRIBEs
// are taken.
// Owner: the core's referDialogs map, keyed by the id the call had; it goes
// with the last of those subscriptions or the core's stop.
struct UserAgent::Impl::ReferDialog : DialogEnds, DialogRoute {
    int32_t id = -1;
    std::optional<uint32_t> remoteCSeq;
    DigestAuthenticator auth;
    // The call's: whose challenges get the account's credentials.
    DialogOrigin origin;
};

// The result of the codec choice: the local codec's name, the peer's payload
// type and the packet time; `mediaIndex` is the m-line it was found in.
struct UserAgent::Impl::CodecChoice {
    std::string codec;
    int32_t payloadType = -1;
    int32_t ptimeMs = 20;
    size_t mediaIndex = 0;
};

// Whether a reliable provisional response breaks its dialog's RSeq order:
// after the dialog's first, only the next number counts, and a repeat, an
// older one or one past a gap is neither acknowledged nor processed (RFC
// 3262 section 4). Its sender sends it again until its PRACK comes.
bool reliableOutOfOrder(const CallDialog& dialog, const SipMessage& response);

// A RAck header (RFC 3262 section 7.2): the RSeq acknowledged and the CSeq
// of the request its response answered.
struct RAckValue {
    uint32_t rseq = 0;
    SipCSeq cseq;
};
// Empty when the text is not an RSeq followed by a CSeq value.
std::optional<RAckValue> parseRAck(std::string_view text);

// RFC 3261 section 12.2.2: false for a request below the dialog's remote
// CSeq, out of order (it gets 500); any other raises it.
bool takeRemoteCSeq(CallDialog& dialog, const SipMessage& request);

// The branch of a message's top Via; empty when it has none.
std::string topViaBranch(const SipMessage& message);

// The "tag" header parameter of an address: set (replacing one it carries)
// and read (empty when absent).
void setTagParam(NameAddr& addr, const std::string& tag);
std::string tagParam(const NameAddr& addr);
// The tags of a message's To and From (empty when absent).
std::string toTagOf(const SipMessage& message);
std::string fromTagOf(const SipMessage& message);
// A warning of the user agent's log.
void logWarn(const std::string& text);

// The status that refuses an offer parseSdp could not read: one past our
// bounds is well formed, refused as not acceptable here (488); anything
// else is malformed (400).
int unreadableOfferStatus(const std::string& parseError);
// The Warning of our 488 to an INVITE's offer: why acceptOffer refused it.
std::string offerRefusalWarning(const UserAgent::Impl& core, const UserAgent::Impl::Call& call,
                                const SdpSession& offer);

// The offer/answer helpers that need no call.
SdpDirection answerDirection(SdpDirection offered, bool localHold);
SdpDirection holdDirection(const UserAgent::Impl::Call& call);
SdpDirection holdDirection(bool localHold, bool remoteHold);
// The direction the call's media runs in: our hold, and sending only where
// the peer receives and does not hold us.
SdpDirection mediaDirection(const UserAgent::Impl::Call& call);
const SdpMedia* firstAudioMedia(const SdpSession& sdp);
std::optional<std::string> sdpAttribute(const SdpSession& sdp, const SdpMedia& media, std::string_view name);
// A numeric address of a description as our sockets send to it: an
// IPv4-mapped IPv6 address is the IPv4 host it names. None for a name.
std::optional<SocketAddress> mediaAddress(const std::string& host, uint16_t port);
// "0.0.0.0" or "::", however written: nobody receives there.
bool holdAddress(const std::string& host);

// The comma-separated items of every header of that name (Allow, Supported,
// Require), trimmed, empty ones left out; and whether one of them equals the
// given item, ignoring case.
std::vector<std::string> headerItems(const SipMessage& message, std::string_view name);
bool headerListsItem(const SipMessage& message, std::string_view name, std::string_view item);
// Whether one comma-separated item of the values equals the item, ignoring
// case and surrounding blanks (the peer's Allow values as kept).
bool listContains(const std::vector<std::string>& values, std::string_view item);
// The peer's Allow as its latest message in the dialog lists it (RFC 3261
// section 20.5); a message without Allow leaves what the dialog knows.
void takePeerAllow(CallDialog& dialog, const SipMessage& message);

}  // namespace qvsip
