#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/EventLoop.h"
#include "foundation/HostLookupCache.h"
#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "foundation/SipMessage.h"
#include "foundation/SipUri.h"
#include "foundation/SocketAddress.h"
#include "foundation/TaskPool.h"
#include "media/AudioCodec.h"
#include "media/IceAgent.h"
#include "media/RtpPortAllocator.h"
#include "media/SdpSession.h"
#include "sip/DigestAuthenticator.h"
#include "sip/DnsClient.h"
#include "sip/Places.h"
#include "sip/Resolver.h"
#include "sip/SipTarget.h"
#include "sip/SipTransactionLayer.h"
#include "sip/TlsContext.h"
#include "sip/TransportTable.h"
#include "ua/AddressWatch.h"
#include "ua/ServerHoldOff.h"
#include "ua/UserAgent.h"

namespace qvsip {

// "host[:port]" of a configuration text; the port is 0 when none is named or it
// is not a number. A bracketed IPv6 host keeps its brackets.
std::pair<std::string, uint16_t> splitHostPort(const std::string& text);

// A URI parameter value with every byte outside the unreserved and
// parameter-safe characters written as %XX.
std::string escapeUriParam(const std::string& value);

// A URI's user part with every byte RFC 3261 section 25.1 does not allow
// there (a blank, '#', '"', bytes past ASCII ...) written as %XX; an escape
// already written stays as it is.
std::string escapeUriUser(std::string_view user);

// A line of the user agent's log ("UA"), built only when the level is logged.
void logUa(LogLevel level, const std::string& text);

// The parts of an INVITE's dialogs (ua/call/Call.h).
struct DialogEnds;
struct DialogRoute;
struct CallDialog;

// The core of the user agent: the SIP logic of registration, messages,
// subscriptions, presence and call control, with the threads and sockets it
// runs on.
// Thread: after start, every member below runs on `loop`'s thread and takes no
// lock; start and shutdown run on their caller's thread. Transport threads and
// TaskPool workers only post into the loop, holding weak references.
// Owner: the UserAgent facade, in shared ownership. Destroying it stops a loop
// still running (a core released without a shutdown), then releases the
// records without sending anything, then the pool, transports and loop.
class UserAgent::Impl : public std::enable_shared_from_this<UserAgent::Impl> {
public:
    struct Line;
    struct Call;
    struct AnsweredInvite;
    struct EndedRefer;
    struct ReferSubscription;
    struct ReferDialog;
    struct Outgoing;
    struct Subscription;
    struct Watcher;

    explicit Impl(UserAgentConfig&& config);
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ---- lifecycle ----
    bool start();
    // Ends the run; `wait` lets the requests that end it finish first (see
    // UserAgent::stop).
    void shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // While a shutdown waits: nothing of the run is under way any more but
    // what the wait is for.
    bool closingSettled() const;
    void cancelLineTimers();
    // Forgets what the lines kept of the run that ended: timer ids, resolved
    // targets, a resolution or publication under way.
    void resetLinesForRun();

    // ---- lookups ----
    Line* findLine(int lineId);
    Call* findCall(int callId);
    Call* findCallByDialog(const std::string& callId, const std::string& localTag);
    CallInfo makeCallInfo(const Call& call) const;
    SipUri lineUri(const Line& line);

    // ---- request addressing ----
    SipUri outboundUri(const Line& line, const SipUri& target) const;
    // The targets come in the resolver's order with held servers last.
    void resolveAsync(const SipUri& uri, std::function<void(std::vector<SipTarget>)> completion);
    // What a server of a resolved list did with a request sent out of any
    // dialog: nothing (a time-out or transport failure) or a 503 holds it
    // back for new requests (serverHoldOff); any other response frees it.
    void noteServerOutcome(const SipTarget& server, const SipMessage* response);
    void runAsync(std::function<void()> job, std::function<void()> completion);
    SipTarget dialogTarget(int lineId, const SipUri& remoteTarget, const std::vector<std::string>& routeSet,
                           const SipTarget& fallback);
    // dialogTarget for a dialog whose requests went to `previous` (empty at
    // its start): a stream connection goes on carrying them while the hop
    // stays at that address; a hop that moves gets a connection of its own,
    // found or opened by the transport (RFC 3261 section 18.1.1).
    SipTarget refreshedTarget(int lineId, const SipUri& remoteTarget, const std::vector<std::string>& routeSet,
                              const SipTarget& fallback, const SipTarget& previous);
    uint16_t localPort(TransportKind kind) const;
    std::string localHost(const SocketAddress& peer) const;
    // The host our requests to the peer leave from: the bound address or the
    // route's, whatever public address Contact and Via name.
    std::string sourceHost(const SocketAddress& peer) const;
    std::string viaValue(const SipTarget& target) const;
    SipMessage newRequest(const std::string& method, const SipUri& requestUri, const SipTarget& target) const;
    // A line's request outside any dialog: newRequest, the Route to the line's
    // proxy, From (the line's display name and fromTag), To, Call-ID and CSeq.
    SipMessage newLineRequest(const std::string& method, const SipUri& requestUri, const SipTarget& target,
                              const Line& line, const SipUri& from, const std::string& fromTag, const SipUri& to,
                              const std::string& callId, uint32_t cseq) const;
    std::string contactUri(const std::string& user, const SipTarget& target) const;
    std::optional<SipUri> targetUri(const Line& line, const std::string& text);
    static std::shared_ptr<DnsClient> makeDnsClient(const UserAgentConfig& config);
    std::vector<TransportKind> enabledTransports() const;
    void notifyCallUpdated(const Call& call);

    // ---- lines and registration ----
    int addLine(const LineConfig& config);
    bool removeLine(int lineId);
    bool registerLine(int lineId);
    bool unregisterLine(int lineId);
    bool setPush(int lineId, const PushParams& params);
    void sendRegister(Line& line, int expires);
    void sendRegisterTo(Line& line, int expires);
    void onRegisterResponse(int lineId, const SipMessage* response, const SipTarget& source);
    // A stream connection died: a line whose binding rode on it registers again.
    void onConnectionLost(const SipTarget& failed);
    void scheduleReRegister(Line& line, int64_t seconds);
    // The binding's end: Failed is reported unless a refresh renewed it.
    void onBindingEnd(int lineId);
    void notifyRegistration(Line& line, int statusCode, const std::string& reason);
    std::string registerContact(const Line& line, const SipTarget& target);
    static PushSupport parsePushSupport(const SipMessage& response, const std::string& provider);

    // ---- moves between networks ----
    // The host's usable addresses changed: `gone` left it since the last
    // change, `current` are those it has now. Lines and connections that
    // used a gone address move to the new one.
    void onLocalAddressesChanged(const std::vector<SocketAddress>& gone,
                                 const std::vector<SocketAddress>& current);
    // Each confirmed call whose Contact or media address is no longer the
    // host's tells its peer where it is now.
    void refreshCallsAfterAddressChange(const std::vector<SocketAddress>& gone,
                                        const std::vector<SocketAddress>& current);
    // The re-offer that tells the call's peer our new address, once the
    // dialog is free for it and, with ICE, new candidates are gathered.
    void refreshCallAddress(int callId, bool gathered);
    // The host had no usable address at the last change.
    bool noLocalAddress = false;
    // The watch of the host's addresses for the run: started by start, stopped
    // by shutdown; a change reaches onLocalAddressesChanged on the loop.
    void startAddressWatch();
    void stopAddressWatch();
    // The lines whose registration used an address or a connection that
    // left; with no address to go from, each is marked to follow later.
    std::vector<int> linesToMove(const std::vector<SocketAddress>& gone, const std::vector<SocketAddress>& current,
                                 const std::vector<SipTarget>& closed);
    // The line's binding names where the host no longer is: it registers
    // again at once from where it is now.
    void registerFromNewAddress(Line& line);
    // Sends again at once what waited on the stream connections closed under
    // it, each with its Via sent-by where we are now; a REGISTER of a line in
    // `moving` is dropped, the line sending its own.
    void resendAfterClose(const std::vector<SipTarget>& closed, const std::vector<int>& moving);

    // ---- instant messages and the out-of-dialog sender ----
    // The id of the message (reported once through onMessageResult), or -1
    // when the line does not exist or the destination gives no URI.
    int sendMessage(int lineId, const std::string& destination, const std::string& text,
                    const std::string& contentType);
    // Sends the request to the target at targetIndex; fails over, answers
    // digest challenges and calls the callback once with the outcome.
    void sendOutgoing(std::shared_ptr<Outgoing> outgoing);

    // ---- digest challenges, one way for every request we send ----
    // Where the requests of a dialog go when no address of their own leads
    // elsewhere (dialogTarget): the first hop of the INVITE we sent, or the
    // peer's own address when the peer opened the dialog; and whether our
    // INVITE went there through the account's servers.
    struct DialogOrigin {
        SipTarget firstHop;
        bool ownServer = false;
    };
    // Whether the request goes through the account's own servers: its
    // outbound proxy, or a first hop (its first Route, else its Request-URI)
    // at the account's domain or at an address the registrar resolved to.
    // A request of a dialog is judged by `hop`, the address it goes to: the
    // names it carries come from the peer, and the dialog's first hop may be
    // the peer itself. Only those get the account's credentials: anyone else
    // a request reaches could collect a digest of the password to crack (RFC
    // 3261 sections 22.2 and 26.3.2.2). A line without a domain or proxy has
    // no server of its own: none of its requests answers a challenge.
    bool throughOwnServer(const Line& line, const SipMessage& request, const SipTarget& hop,
                          const DialogOrigin* dialog = nullptr) const;
    // Whether a request came from one of the line's own servers: the host of
    // its domain or outbound proxy given as an address, of its registrar, or
    // of an address they resolved to. Only the host is compared: a server
    // sends from its other ports too, and over a TCP connection of its own
    // from an ephemeral one.
    bool fromOwnServer(const Line& line, const SipTarget& source) const;
    // Who `source` is to the place rules: a peer while no line has a domain
    // or proxy, else one of some line's servers or a stranger.
    Sender senderOf(const SipTarget& source) const;
    // A challenge to a request that throughOwnServer refuses while the line
    // names a server by host name whose addresses are not known now (a line
    // that does not register, or whose resolution went stale): they are
    // resolved as registration would, and `then` runs on the loop after it,
    // for the challenge to be judged again. False, and nothing runs, when
    // the request is judged already.
    bool awaitLineServers(int lineId, const SipMessage& request, const SipTarget& hop, const DialogOrigin* dialog,
                          std::function<void()> then);
    // A line that does not register learns its servers' addresses only when
    // asked: each such line that names a server by host name whose addresses
    // are not known now has them resolved, one resolution at a time, so that
    // the calls they bring are told from strangers'.
    void learnUnregisteredLineServers();
    // Resolves the line's named servers (its outbound proxy, else its domain)
    // into serverTargets, kept as long as a registration; then `then` runs.
    void resolveLineServers(const Line& line, std::function<void()> then);
    // The line's answers to every challenge `auth` keeps, replacing those the
    // request carries; none when the line is gone, nothing is kept or the
    // request to `hop` does not go through the account's servers.
    void authorize(int lineId, DigestAuthenticator& auth, SipMessage& request, const SipTarget& hop,
                   const DialogOrigin* dialog = nullptr);
    // Takes a 401 or 407 to `request` (as last sent). When it is to go again
    // (RFC 3261 section 8.1.3.5, 22.2, 22.3), rewrites it in place for
    // `target`: the CSeq given, a new Via branch and the line's answers. A
    // challenge to a request that does not go through the account's servers
    // is not answered: the request ends as it would without credentials.
    bool answerChallenge(int lineId, DigestAuthenticator& auth, DigestAttempt& attempt, const SipMessage& response,
                         SipMessage& request, uint32_t cseq, const SipTarget& target,
                         const DialogOrigin* dialog = nullptr);
    // What a challenged request of a dialog goes again with: the line whose
    // credentials answer, the authenticator of its scope, the counter of the
    // dialog's CSeq and its first hop as they stand. The lookup gives none
    // when the request is not to go again (its owner is gone or ending).
    struct ChallengeScope {
        int lineId = -1;
        DigestAuthenticator* auth = nullptr;
        uint32_t* localCSeq = nullptr;
        SipTarget hop;
        // The dialog's remote target, the Request-URI with that hop (RFC
        // 3261 section 12.2.1.1); none keeps the request's own.
        std::optional<SipUri> target = std::nullopt;
        // Set for a request of a dialog of a call or a watcher.
        std::optional<DialogOrigin> dialog = std::nullopt;
    };
    using ScopeOf = std::function<std::optional<ChallengeScope>()>;
    // The callback gets every response but an answered challenge (null: none
    // came) with the CSeq of the copy it answers; onSent learns each copy as
    // it goes, with the CSeq of the one it replaces (0 for the first).
    using DialogResponse = std::function<void(const SipMessage* response, uint32_t cseq)>;
    using CopySent = std::function<void(uint32_t previous, const SipMessage& copy)>;
    using DialogSent = std::function<void(Call& call, uint32_t previous, const SipMessage& copy)>;
    // A request of a dialog, as built and authorized, sent to `hop`; a
    // challenge sends it again with the scope's next CSeq to its hop.
    void sendDialogRequest(SipMessage request, const SipTarget& hop, ScopeOf scope, DialogResponse onResponse,
                           CopySent onSent = {});
    // A request in the dialog the call follows, sent to its first hop.
    void sendCallRequest(Call& call, SipMessage request, DialogResponse onResponse, DialogSent onSent = {});
    // The same in one early dialog of the call's INVITE (a PRACK): each copy
    // goes to that dialog's own first hop and numbers on in its CSeq space.
    void sendEarlyDialogRequest(Call& call, const CallDialog& dialog, SipMessage request, DialogResponse onResponse);
    void onMessage(const SipMessage& request, const std::string& key);

    // ---- event subscriptions ----
    // The subscription's id, or -1 when the line is unknown or the target
    // text gives no URI.
    int subscribe(int lineId, const std::string& target, const std::string& event, int expires);
    bool unsubscribe(Subscription& subscription);
    SubscriptionInfo makeSubscriptionInfo(const Subscription& subscription) const;
    void startSubscription(Subscription& subscription);
    void sendSubscribe(Subscription& subscription, int expires);
    void onSubscribeResponse(int subscriptionId, const SipMessage* response, const SipMessage& request,
                             const SipTarget& target);
    void scheduleSubscriptionRefresh(Subscription& subscription, int expires);
    // Arms the one timer that refreshes the subscription, or starts a new one
    // when `restart` is set or the expiry last agreed has passed.
    void armSubscriptionTimer(Subscription& subscription, int64_t delayMs, bool restart);
    void onSubscriptionTimer(int subscriptionId);
    // After a failed refresh: refreshed again before the expiry last agreed
    // (after Retry-After when given, -1 when not), restarted once it passed.
    void keepSubscriptionUntilExpiry(Subscription& subscription, int64_t retryAfterMs);
    void restartLapsedSubscription(Subscription& subscription);
    // A new subscription now, or once the notifier's last Retry-After allows.
    void restartSubscriptionWhenDue(Subscription& subscription);
    void setSubscriptionState(Subscription& subscription, SubscriptionState state, const std::string& reason,
                              int status);
    void removeSubscription(int id);
    // A NOTIFY of one of our subscriptions; false when it belongs to none.
    bool onSubscriptionNotify(const SipMessage& request, const std::string& serverTxKey);
    // A message-summary NOTIFY outside any dialog; false for any other NOTIFY.
    // Only the line's own server may name the message account.
    bool onUnsolicitedNotify(const SipMessage& request, const SipTarget& source, const std::string& serverTxKey);

    // ---- presence watchers and publication ----
    void onSubscribe(const SipMessage& request, const SipTarget& source, const std::string& serverTxKey);
    // An empty reason sends an active NOTIFY, any other ends the subscription.
    void sendWatcherNotify(Watcher& watcher, const std::string& reason);
    // An active NOTIFY with the line's newest document, sent when the one
    // under way is answered and, for a change of presence, the rate allows.
    void queueWatcherNotify(Watcher& watcher, bool change);
    void sendDueWatcherNotify(Watcher& watcher);
    void armWatcherExpiry(Watcher& watcher, int seconds);
    void removeWatcher(int watcherId);
    bool setPresence(Line& line, const PresenceStatus& status);
    void publishPresence(Line& line, bool withBody, int expires);
    void onPublishResponse(int lineId, int expires, bool withBody, const SipMessage* response);
    // Refreshes the publication after the delay, with the document when
    // `withBody` (a change that failed); a new one when the granted expiry has
    // passed by then.
    void armPublishTimer(Line& line, int64_t delayMs, bool withBody);
    // The steps of shutdownSubscriptions: watchers first, publications last.
    void shutdownWatchers();
    void shutdownPublications();

    // ---- hooks of the subsystems built on the core ----
    // Requests and stray responses from the transaction layer.
    void onRequest(const SipMessage& request, const SipTarget& source, const std::string& key);
    void onStrayResponse(const SipMessage& response, const SipTarget& source);
    // The answer of an OPTIONS, which needs no transaction: the transaction
    // layer sends it and keeps nothing. Empty for any other request.
    std::optional<SipMessage> statelessAnswer(const SipMessage& request, const std::string& toTag) const;
    // RFC 3261 section 8.2.2.3: the 420 of a request that requires an
    // extension we do not have, every such option tag listed; empty when we
    // have them all.
    std::optional<SipMessage> unsupportedRequire(const SipMessage& request, const std::string& toTag) const;
    // RFC 3261 section 8.2.3: the 415 of a request whose body we cannot read,
    // by its type or its encoding, with what we take; empty when there is no
    // body or we read it.
    std::optional<SipMessage> unreadableBody(const SipMessage& request, const std::string& toTag) const;
    // Shutdown steps of subscriptions, watchers and publications, and of calls.
    void shutdownSubscriptions();
    void shutdownCalls();

    // ==== call control: calls, offer and answer, media set-up ====
    // The value of every Allow header the user agent writes.
    static constexpr const char* kAllowedMethods =
        "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, PRACK, UPDATE, REFER, SUBSCRIBE, MESSAGE";
    struct CodecChoice;
    void setCallState(Call& call, CallState state, int statusCode, const std::string& reason);
    Line* findLineForRequest(const SipMessage& request);
    // The line whose user is the Request-URI's or the To's user; null when
    // none is.
    Line* findLineOfUser(const SipMessage& request);
    // A new INVITE that repeats one of our incoming calls' is answered here
    // (true): the 2xx again for a retransmission, 482 for a copy.
    bool answerRepeatedInvite(const SipMessage& request, const SipCSeq& cseq, const std::string& fromTag,
                              const std::string& txKey);
    // The line a new INVITE from `source` is for, or without one the status
    // that refuses it: 404 for nobody here, 486 past the call places its
    // sender may take.
    struct InviteAdmission {
        Line* line = nullptr;
        int refusal = 0;
    };
    InviteAdmission admitInvite(const SipMessage& request, const SipTarget& source);
    // The line of a new INVITE from `source`, null to refuse it with 404.
    Line* findLineForInvite(const SipMessage& request, const SipTarget& source);
    // Whether a new INVITE may take a call place, by the rules the
    // transaction table keeps too (Places.h): a share of the places for each
    // source but the lines' servers, the reserve never for a stranger.
    bool mayTakeCallPlace(Sender sender, const SipTarget& source) const;
    SipMessage& newDialogRequest(SipMessage& out, Call& call, const std::string& method, uint32_t cseq);
    // The same in one dialog of an INVITE, given by its ends and its route.
    SipMessage& newDialogRequest(SipMessage& out, const DialogEnds& ends, const DialogRoute& route,
                                 const std::string& method, uint32_t cseq);
    // The one place a dialog's remote target changes: the URI and with it
    // the first hop, through the dialog's route set as it stands.
    void setRemoteTarget(const DialogEnds& ends, DialogRoute& route, const SipUri& uri);
    // A target refresh (RFC 3261 section 12.2): the first Contact of the
    // message becomes the remote target; without one the URI stays and only
    // the first hop follows the route set.
    void refreshTarget(const DialogEnds& ends, DialogRoute& route, const SipMessage& message);
    void respond(const std::string& txKey, const SipMessage& request, int status, const std::string& toTag);
    // What respond() sends: the status with our User-Agent, and Allow on a 405.
    SipMessage standardAnswer(const SipMessage& request, int status, const std::string& toTag) const;
    void endCall(Call& call, int statusCode, const std::string& reason);
    void reportTransferProgress(const Call& newCall);

    // Call transfer (RFC 3515, 3891): the REFER we send with its outcome and
    // NOTIFYs, the REFER we accept with the progress of the call it makes.
    bool transfer(Call& call, const std::string& referTo);
    // The Refer-To of a blind transfer to a name or URI, of an attended
    // transfer to the other call's peer with that call's Replaces.
    bool transferToTarget(Call& call, const std::string& target);
    bool transferToCall(Call& call, const Call& other);
    void onReferResponse(int callId, uint32_t cseq, const SipMessage* response);
    void onRefer(const SipMessage& request, const std::string& txKey);
    void onReferNotify(const SipMessage& request, const std::string& txKey);
    // The REFERs we took: a NOTIFY of the subscription with its status,
    // sent in the REFER's dialog, live or kept; a final one ends it, as
    // does a 481 or no answer to it. `state` overrides the
    // Subscription-State ("terminated;reason=timeout" after an unsubscribe).
    void sendReferNotify(ReferSubscription& subscription, int status, const std::string& reason, bool final,
                         const std::string& state = std::string());
    ReferSubscription* findReferSubscriptionOf(int newCallId);
    void forgetReferSubscription(int callId, uint32_t referCSeq);
    void armReferNotifyTimer(ReferSubscription& subscription);
    void onReferNotifyTimer(int callId, uint32_t referCSeq);
    // A refreshing SUBSCRIBE of a subscription a REFER of the peer made
    // (RFC 6665 section 4.2.1.2), in the call's dialog or one kept for it.
    void onReferSubscribe(const SipMessage& request, const SipTarget& source, const std::string& txKey);
    void keepReferDialog(const Call& call);
    ReferDialog* findReferDialog(const SipMessage& request);
    // The subscription of our REFER runs to the expiry its NOTIFYs name; at
    // its end without a final status the transfer is reported final with
    // status 0, its outcome unknown.
    void armReferExpiry(Call& call, std::chrono::milliseconds lifetime);
    void endReferSubscription(Call& call);
    void onReferExpiry(int callId);
    // The call of an in-dialog request, or null after answering it 481.
    Call* findDialogCallOr481(const SipMessage& request, const std::string& txKey);
    // The subscription of our REFER after its call ended: kept by endCall
    // while it runs, its NOTIFYs answered and reported until the terminated one
    // or its expiry.
    void keepEndedRefer(const Call& call);
    EndedRefer* findEndedRefer(const SipMessage& request);
    void onEndedReferNotify(const SipMessage& request, const std::string& txKey);
    void armEndedRefer(EndedRefer& ended, int64_t delayMs);
    void onEndedReferExpiry(int callId);
    void forgetEndedRefer(int callId);

    // DTMF: sent in the media or by INFO one digit at a time, received by INFO.
    bool sendDtmf(Call& call, const std::string& digits, DtmfMethod method);
    // The peer's Allow leaves INFO out, or it refused an INFO as unknown.
    bool takesNoInfo(const Call& call) const;
    void sendNextInfoDigit(int callId);
    // After a 405 or 501 to an INFO of the automatic choice: that digit and
    // the automatic ones queued behind it go as in-band tones.
    void inbandAfterInfoRefused(Call& call, char refused, int status);
    void onInfo(const SipMessage& request, const std::string& txKey);

    std::vector<AudioCodecInfo> localCodecs() const;
    // `ice` is the call's ICE agent described once for the whole SDP (none
    // without an agent whose gathering has ended).
    SdpSession newSessionDescription(Call& call, const std::optional<IceAgent::Description>& ice);
    SdpSession buildOffer(Call& call);
    SdpSession buildAnswer(Call& call, SdpDirection direction);
    int acceptOffer(Call& call, const SdpSession& offer);
    bool applyAnswer(Call& call, const SdpSession& answer);
    // Whether we send and the far end holds, as the answer's stream says.
    void takeAnswerDirection(Call& call, const SdpSession& answer, const SdpMedia& media);
    // A 2xx confirms the early answer we play: `repeated` is its SDP under
    // the same o= line, or null when it has none.
    void confirmEarlyAnswer(Call& call, const SdpSession* repeated);
    // What the peer may send besides the codec and telephone-event numbers
    // of the answer it gave to our offer.
    void takeReceiveFormats(Call& call, const SdpMedia& answer, size_t mediaIndex) const;
    std::optional<CodecChoice> pickCodec(const SdpSession& remote) const;
    void addMediaAttributes(Call& call, SdpMedia& media, bool offer, const std::optional<IceAgent::Description>& ice);
    void applyRemoteIce(Call& call, const SdpSession& remote, const SdpMedia& media);
    void applyHoldDirection(Call& call);

    bool openRtpSession(Call& call);
    void setupIce(Call& call, bool controlling, std::function<void()> onGathered);
    void startMedia(Call& call);
    void stopMedia(Call& call);
    // The call is answered by a fork other than the one whose early answer
    // set up its media: that fork's keys, ICE peer and addresses are left.
    void leaveEarlyMedia(Call& call);
    // The ICE agent ends: the peer's dialog goes without ICE.
    // Keeps what STUN found for the call's sockets once the agent has gathered.
    void keepMappedAddresses(Call& call);
    void dropIce(Call& call);
    void resolveMediaAddress(Call& call, const std::string& host, uint16_t port);
    void reportDtmf(int callId, char digit, int durationMs);
    uint16_t localRtpPort(const Call& call) const;
    void onIceSelected(int callId, int component, const SocketAddress& remote);
    void onIceState(int callId, IceState state);

    // Outgoing calls: the INVITE, its responses, authentication, failover,
    // the no-answer limit and the ACK of a 2xx.
    int makeCall(int lineId, const std::string& target, std::vector<std::pair<std::string, std::string>> extraHeaders,
                 int referCallId);
    void sendInviteWhenReady(int callId);
    void sendInvite(Call& call);
    void onInviteResponse(int callId, const SipMessage* response);
    void tryNextServer(Call& call, int statusCode, const std::string& reason);
    void sendAck(Call& call, uint32_t cseq);
    // A reliable provisional response (RFC 3262) gets its PRACK in its own
    // early dialog when its RSeq is new there.
    void prackIfNew(Call& call, CallDialog& dialog, const SipMessage& response);
    void sendPrack(Call& call, CallDialog& dialog, const SipMessage& response);
    void onNoAnswer(int callId);
    // The dialog of a 1xx or 2xx to our INVITE: the call's or another
    // fork's, made from our offer on its first response; null beyond the
    // bound of forks.
    CallDialog* forkDialog(Call& call, const std::string& tag, const SipMessage& response);
    // The fork becomes the dialog the call follows; the one it followed
    // becomes another fork (none when it had no tag yet).
    void followFork(Call& call, CallDialog& fork);
    // The 2xx window of our INVITE: kept from the first 2xx for 64 x T1;
    // kept also when the call ends before any 2xx, and for a copy of the
    // INVITE sent again (after a challenge), without a confirmed fork.
    void keepAnsweredInvite(Call& call, bool answered);
    void armAnsweredInvite(AnsweredInvite& answered);
    // Forgets the windows of every INVITE copy of the call.
    void forgetAnsweredInvite(int callId);
    // The window of the INVITE copy with that CSeq; without one, of the
    // call's last copy.
    AnsweredInvite* findAnsweredInvite(const std::string& callId, const std::string& localTag,
                                       std::optional<uint32_t> inviteCSeq = std::nullopt);
    // A 2xx to our INVITE that its transaction no longer takes: its ACK,
    // and a BYE when it is another fork's.
    void onAnswered2xx(AnsweredInvite& answered, const SipMessage& response);

    // Ending calls: hang-up, CANCEL, BYE and its completion.
    bool hangupCall(Call& call);
    void sendCancel(Call& call);
    void sendBye(Call& call);
    void onByeResponse(int callId, const SipMessage* response);

    // Request dispatch: the call a request inside a dialog belongs to (Call-ID,
    // To tag as our tag, From tag as the peer's; null for an empty To tag),
    // and the CANCEL of an INVITE we have not answered.
    Call* findDialogCall(const SipMessage& request);
    // A request inside one of our dialogs: a call, a subscription or a watcher.
    bool isKnownDialog(const SipMessage& request) const;
    void onCancel(const SipMessage& cancel, const std::string& txKey);

    // Incoming calls: the checks of a new INVITE, ringing, answer, rejection
    // and the 2xx repeated until its ACK.
    void onInvite(const SipMessage& request, const SipTarget& source, const std::string& txKey);
    bool answerCall(Call& call);
    bool sendInviteOk(Call& call);
    bool rejectCall(Call& call, int status);
    void startUas2xxRetransmit(Call& call, const SipMessage& response);
    void retransmit2xx(int callId);
    void onAckTimeout(int callId);
    void onIncomingGathered(int callId);
    // Our 180, reliable when the caller asks for it or supports it and we
    // allow it.
    bool ringsReliably(const Call& call) const;
    void sendRinging(Call& call);
    // An unanswered call whose INVITE transaction has ended without our final
    // response is over: the caller can no longer be answered.
    void endUnanswerable(Call& call, int statusCode);
    void checkInviteTransaction(int callId);

    // Reliable provisional responses (RFC 3262): our 180 resent until its
    // PRACK, and the PRACKs the peer sends for it.
    void sendReliableRinging(Call& call, SipMessage& ringing);
    void retransmitReliable1xx(int callId);
    void onPrackTimeout(int callId);
    void onPrack(const SipMessage& prack, const std::string& txKey);
    // The first PRACK of a 180 that carried our offer brings the answer:
    // taken, or the call refused without one.
    void takeRingingAnswer(Call& call, const SipMessage& prack);

    // Session timers (RFC 4028).
    int minSessionExpires() const;
    void addSessionTimerHeaders(const Call& call, SipMessage& request);
    int checkSessionTimer(Call& call, const SipMessage& request);
    // checkSessionTimer, answering 422 with our Min-SE when the request's
    // interval is too brief; true when it did.
    bool refuseBriefSession(Call& call, const SipMessage& request, const std::string& txKey);
    void addSessionTimerResponseHeaders(const Call& call, SipMessage& response);
    void applySessionTimerResponse(Call& call, const SipMessage& response);
    void armSessionTimer(Call& call);
    void sendSessionRefresh(int callId);
    // Our refresh was refused: another try while one can still reach the
    // far end in time, else the call ends when its session runs out.
    void retryRefusedRefresh(Call& call, const SipMessage& response);
    void onSessionExpired(int callId);

    // Hold and re-offers: ours with their outcome, and the peer's re-INVITEs
    // and UPDATEs.
    bool setHold(Call& call, bool on);
    void sendReoffer(Call& call, bool withSdp, bool wantUpdate);
    void onReofferResponse(int callId, const SipMessage* response);
    // A re-offer sent again after 491, or after 500 with Retry-After (then
    // by the method it went with).
    void onReofferRetry(int callId, bool wantUpdate);
    void onReinvite(const SipMessage& request, const std::string& txKey);
    void onUpdate(const SipMessage& request, const std::string& txKey);
    // ==== end of call control ====

    // ---- members ----
    UserAgentConfig config;
    EventLoop loop;
    TransportTable transports;
    std::unique_ptr<SipTransactionLayer> transactions;
    std::shared_ptr<TlsContext> tlsContext;
    std::shared_ptr<DnsClient> dns;
    std::unique_ptr<Resolver> resolver;
    ServerHoldOff serverHoldOff;
    std::unique_ptr<TaskPool> taskPool;
    // STUN server names, shared by the calls of every run: a name is asked
    // once, not per call, and a lookup the resolver holds up never holds up
    // a stop (the cache's worker is not joined).
    std::shared_ptr<HostLookupCache> stunNames = std::make_shared<HostLookupCache>();
    RtpPortAllocator rtpPorts;
    std::shared_ptr<UserAgentListener> listener;
    std::map<int, Line> lines;
    std::map<int, std::unique_ptr<Call>> calls;
    // At most config.maxCalls; the oldest gives way.
    std::map<int, std::unique_ptr<EndedRefer>> endedRefers;
    // One per REFER of a peer that placed a call still in progress, and the
    // dialogs of ended calls they report in; both bounded by the calls.
    std::map<std::pair<int32_t, uint32_t>, std::unique_ptr<ReferSubscription>> referSubscriptions;
    std::map<int, std::unique_ptr<ReferDialog>> referDialogs;
    // Keyed by the call's id and the INVITE copy's CSeq; at most a few per
    // call of config.maxCalls, the oldest giving way.
    std::map<std::pair<int32_t, uint32_t>, std::unique_ptr<AnsweredInvite>> answeredInvites;
    std::map<int, std::unique_ptr<Subscription>> subscriptions;
    std::map<int, std::unique_ptr<Watcher>> watchers;
    int32_t nextLineId = 1;
    int32_t nextCallId = 1;
    int32_t nextSubscriptionId = 1;
    int32_t nextWatcherId = 1;
    int32_t nextMessageId = 1;
    std::atomic<bool> started{false};
    // Between the shutdown's requests and the end of the run: the calls left
    // are those ending, reported no more, and nothing new is taken.
    bool closing = false;

    // Each start begins a new run. Completions, timers and transport tasks
    // carry the run they were made in and do nothing in another: a stopped
    // loop keeps tasks posted meanwhile and runs them after the next start.
    uint64_t run = 0;
    bool currentRun(uint64_t r) const { return started.load() && r == run; }
    // The task, made to run only while the core exists and the current run
    // lasts: for timers and posted completions of the records.
    std::function<void()> inRun(std::function<void()> task);

    // Received messages posted to the loop and not yet run or discarded,
    // shared with the posted tasks. Beyond `limit` a transport thread drops
    // what it receives, so a flood cannot grow memory without bound; the drops
    // are logged at most once a second.
    static constexpr size_t kMaxQueuedMessages = 2048;
    struct Inbox {
        std::atomic<size_t> queued{0};
        // Dropped since the core was made; `reported` of them are logged.
        std::atomic<uint64_t> dropped{0};
        std::atomic<uint64_t> reported{0};
        std::atomic<int64_t> lastWarnMs{INT64_MIN};
        size_t limit = kMaxQueuedMessages;
        // For tests, set before the start: runs on the transport thread once
        // a message has its place and before it is queued, where a stop of
        // the loop can land.
        std::function<void()> admitted;
    };
    const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    // Where the address watch reads the host's usable addresses, and how
    // often; tests set them before the start.
    AddressWatch::Source addressSource = [] { return readLocalInterfaceAddresses(kWatchesLoopback, kWatchesIpv6); };
    std::chrono::milliseconds addressWatchPeriod = kAddressWatchPeriod;
    // Declared after the loop, so that it is stopped before the loop goes.
    std::unique_ptr<AddressWatch> addressWatch;
};

// One account line and the state of its registration.
struct UserAgent::Impl::Line {
    int32_t id = -1;
    LineConfig config;
    RegistrationState state = RegistrationState::Unregistered;
    std::string regCallId;
    std::string regFromTag;
    uint32_t cseq = 0;
    int32_t authAttempts = 0;
    // The registrar's and proxy's challenges, kept for the refreshes, and
    // what the REGISTER under way answered of them.
    DigestAuthenticator auth;
    DigestAttempt registerAttempt;
    uint64_t refreshTimer = 0;
    // The delay the refresh or retry timer was armed with (0 when none), so
    // logs and tests can tell when the line acts next without waiting.
    int64_t refreshDelayMs = 0;
    // The end of the binding the registrar last granted, and the timer that
    // reports the line Failed when no refresh renewed it by then.
    std::chrono::steady_clock::time_point boundUntil{};
    uint64_t bindingTimer = 0;
    // The failure of a refresh that the running binding outlived, reported
    // when the binding ends before a refresh succeeds (0: none).
    int32_t keptFailureStatus = 0;
    std::string keptFailureReason;
    // Failures in a row of refused credentials (403, or a realm challenged
    // again without stale); their retries back off.
    int32_t refusals = 0;
    int32_t pendingExpires = 0;
    bool removing = false;
    std::vector<SipTarget> targets;
    size_t targetIndex = 0;
    bool resolving = false;
    // What the line's named servers (its outbound proxy, else its domain)
    // last resolved to, found when a challenge came from an address that
    // was none of the above; trusted until serversUntil, as long as a
    // registration's interval.
    std::vector<SipTarget> serverTargets;
    std::chrono::steady_clock::time_point serversUntil{};
    // learnUnregisteredLineServers has a resolution under way.
    bool serversLearning = false;
    SipTarget registeredTarget;
    // The host our last REGISTER left from (sourceHost), and whether the
    // line is to register again from where the host is once it has an
    // address: its address or connection left while the host had none.
    std::string sentFrom;
    bool moveDue = false;
    // The stream connection the binding rides on (a flow, RFC 5626): the
    // registrar reaches us only over it. No connection id over UDP.
    SipTarget flow;
    // When the binding came to ride on that connection, and how many
    // connections in a row died soon after the binding came onto them.
    std::chrono::steady_clock::time_point flowSince{};
    int32_t quickFlowLosses = 0;
    PushSupport pushSupport;
    PresenceStatus presence;
    std::string etag;
    uint64_t publishTimer = 0;
    bool publishInFlight = false;
    bool publishPending = false;
    // The interval a publication asks for; 0 for the default until a 423
    // names a longer one.
    int32_t publishExpires = 0;
    // Retries of the current failing stretch of the publication.
    int32_t publishRetries = 0;
    // The delay the publish timer was armed with (0 when none), for tests.
    int64_t publishDelayMs = 0;
    // The end of the expiry the presence server last granted.
    std::chrono::steady_clock::time_point publishValidUntil{};

    Line();
};

}  // namespace qvsip
