#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/HmacSha1.h"
#include "foundation/Logger.h"
#include "foundation/SipMessage.h"
#include "foundation/SocketAddress.h"
#include "sip/ClientTransaction.h"
#include "sip/Places.h"
#include "sip/ServerTransaction.h"
#include "sip/SipTarget.h"

namespace qvsip {

class EventLoop;
class TransportTable;

// The RFC 3261 timer bases in milliseconds.
struct SipTimers {
    std::int64_t t1 = 500;
    std::int64_t t2 = 4000;
    std::int64_t t4 = 5000;
};

// A server transaction that never gets a final response from its user is ended
// after this long, so a forgotten request cannot hold its record for ever. Far
// beyond any ringing time or proxy Timer C (RFC 3261 section 16.6, > 3 minutes).
constexpr std::int64_t kServerAnswerBackstopMs = 15 * 60 * 1000;

// Every live server transaction is there because a remote sender asked, so
// their number and size are capped; a new request beyond either cap gets a
// 503 and no transaction. A non-INVITE transaction lives 32 s after its final
// response over UDP (Timer J), so 2000 records let about 60 new requests a
// second through without end, many times what reaches a phone (keep-alive
// OPTIONS, NOTIFYs of its subscriptions and watchers, its calls' requests).
// A record of an ordinary request with its response holds 2 to 4 KB, so the
// byte cap binds only on requests whose kept headers (Via, From, To, Call-ID,
// CSeq, Request-URI) were blown up on purpose.
constexpr std::size_t kMaxServerTransactions = 2000;
constexpr std::size_t kMaxServerTransactionBytes = 16 * 1024 * 1024;
// Within those caps a source holds at most a quarter of the table, in number
// and in bytes, whatever it asks, so that a single sender cannot lock everyone
// else out until its Timer J runs out. The requests of calls and dialogs the
// user agent has (the CANCEL of a pending INVITE, requests and re-INVITEs in a
// known dialog) count in their source's total but go past it: a phone's
// proxy, which carries every request, cannot lock out its own calls by
// relaying a flood. A source is an IPv4 address or an IPv6 /64 (shareSourceOf).
constexpr std::size_t kMaxServerTransactionsPerSource = shareOf(kMaxServerTransactions);
constexpr std::size_t kMaxServerTransactionBytesPerSource = shareOf(kMaxServerTransactionBytes);
// Past its source's share one dialog of ours holds at most this many places,
// so that its far end flooding it cannot take the reserve: a sound peer has a
// few transactions at once in a dialog (one INVITE at a time, RFC 3261
// section 14.2; a BYE, UPDATE, PRACK, INFO or NOTIFY, each kept 32 s after its
// answer). The dialog is its Call-ID and our tag; the sender's tag is its own
// choice and would make up new dialogs at will.
constexpr std::size_t kMaxServerTransactionsPerDialog = 8;
// Past its share all the dialogs of one source together hold at most this
// many places: a host may make hundreds of dialogs with us (a watcher of our
// presence each), and the places their requests take past the share come out
// of the reserve that others' new calls need.
constexpr std::size_t kMaxServerTransactionsPastSharePerSource = kMaxServerTransactions / 16;
// The last quarter of the table is kept for new calls and for the requests of
// calls and dialogs the user agent has, and never taken by a stranger while
// the user agent has servers (Places.h).
constexpr std::size_t kReservedServerTransactions = reserveOf(kMaxServerTransactions);
// What strangers' calls that were taken hold of the reserve together: a
// ringing one's CANCEL, a connected one's dialog's few requests. Their calls
// go on to their end, and a sender with hundreds of dialogs of ours (a
// watcher of our presence each) leaves the rest to the servers.
constexpr std::size_t kMaxStrangerReservedServerTransactions = kReservedServerTransactions / 4;
// At most one warning line per interval while new requests are refused, or
// while strangers leave their refused INVITEs unacknowledged.
constexpr std::int64_t kServerLimitWarningIntervalMs = 10000;

// The addresses the size rule of sendRequest (below) remembers at once; past
// them a refusal is not remembered and the next large request tries TCP again.
constexpr std::size_t kMaxSizeMoveAddresses = 256;

// Timer D: a fixed 32 s for an unreliable target (RFC 3261 section 17.1.1.2),
// not derived from T1.
constexpr std::int64_t kTimerDUnreliableMs = 32000;

// The client and server transactions of one user agent (RFC 3261 section 17):
// retransmission, time-outs, matching of responses and retransmitted requests,
// the ACK of non-2xx finals, and dispatch of what is new to the user agent.
// Thread: the EventLoop thread only; takes no locks. Callbacks and handlers run
// synchronously on that thread, after the transaction's own bookkeeping, and
// may call back into the layer.
// Owner: the user agent. Destroying it calls no callback; timers still pending
// in the loop find the liveness flag gone and do nothing.
class SipTransactionLayer {
public:
    // A provisional or final response, or null on time-out or transport failure.
    using ResponseCallback = std::function<void(const SipMessage* response)>;
    // The same with where the response came from (empty with null): the
    // stream connection that carried it.
    using SourcedCallback = std::function<void(const SipMessage* response, const SipTarget& source)>;
    // A request that started a server transaction (with its key), or an ACK
    // that matched no INVITE server transaction (with an empty key).
    using RequestHandler =
        std::function<void(const SipMessage& request, const SipTarget& source, const std::string& key)>;
    using StrayResponseHandler = std::function<void(const SipMessage& response, const SipTarget& source)>;
    // Whether a request belongs to a dialog its user has; asked for each new
    // request other than CANCEL and an INVITE without a To tag (a new call).
    // It must accept whatever its user would answer other than with 481: a
    // BYE, UPDATE, PRACK, INFO, REFER, MESSAGE, SUBSCRIBE or NOTIFY with a To
    // tag that it refuses gets 481 from the layer, outside any transaction,
    // and never goes up.
    using DialogFilter = std::function<bool(const SipMessage& request)>;
    // The answer of a request that its user gives without state (RFC 3261
    // section 8.2.7), or empty when the request needs a transaction; asked for
    // each new request other than ACK. The answer goes out at once, for every
    // copy of the request, which holds no place in the table. `toTag` is the
    // request's own To tag or, without one, a tag the layer makes from the
    // request, the same for every copy of it.
    using StatelessAnswer =
        std::function<std::optional<SipMessage>(const SipMessage& request, const std::string& toTag)>;
    // Who sent a new request, for the places it may take; without it every
    // sender is a peer.
    using SenderOf = std::function<Sender(const SipTarget& source)>;

    SipTransactionLayer(EventLoop& loop, TransportTable& transports, const SipTimers& timers);
    virtual ~SipTransactionLayer();

    SipTransactionLayer(const SipTransactionLayer&) = delete;
    SipTransactionLayer& operator=(const SipTransactionLayer&) = delete;

    // Starts a client transaction; the key, or empty when the request is
    // refused (no Via or CSeq, an ACK, a transaction with its key exists) or
    // its first send failed; then the callback gets null from a later task.
    // A request too large for UDP (TransportBySize.h) to a UDP target goes
    // over TCP to the same address and port with its top Via saying TCP, and
    // over UDP again when that connection is refused, before any answer came
    // (RFC 3261 section 18.1.1). A CANCEL goes where its INVITE went, with
    // that INVITE's top Via (section 9.1).
    // A request that times out over a stream connection ends that connection
    // (SipTransport::abandonConnection) before its callback runs, unless the
    // peer sent anything over it since the request went out.
    std::string sendRequest(const SipMessage& request, const SipTarget& target, ResponseCallback callback);
    std::string sendRequestWithSource(const SipMessage& request, const SipTarget& target, SourcedCallback callback);

    // Sends a response on a server transaction; false when the key is unknown,
    // the transaction already has its final response, or the send failed.
    bool sendResponse(const std::string& key, const SipMessage& response);

    // Outside any transaction: the ACK of a 2xx and call control's own
    // retransmissions. A request takes the size rule of sendRequest; a
    // connection refused after the send is remembered for 64 x T1, so its
    // repeat goes over UDP.
    bool sendStateless(const SipMessage& message, const SipTarget& target);

    void onMessage(const SipMessage& message, const SipTarget& source);

    // Ends the pending client transactions bound to that target, callbacks with null.
    void onTransportFailure(const SipTarget& target);

    // What a client transaction whose connection was closed under it goes
    // again with: its request rewritten in place for the target (a new
    // sent-by, say); false when its owner sends anew instead.
    using Restate = std::function<bool(SipMessage& request, const SipTarget& target)>;
    // The stream connections named were closed by their user, not by a
    // failure (the local address they went from left the host): every client
    // transaction that waits for its answer over one of them goes again at
    // once over a new connection, as `restate` has it, with its time-out
    // counted from then. One that restate refuses is dropped and its callback
    // never runs (its owner sends anew); one that no new connection takes
    // ends as on a transport failure, its callback with null. An INVITE
    // already answered with a provisional response stays: its answer is the
    // dialog's to wait for.
    void resendOverNewConnections(const std::vector<SipTarget>& closed, const Restate& restate);

    std::string findInviteForCancel(const SipMessage& cancel) const;
    bool serverPending(const std::string& key) const;
    std::optional<SipTarget> serverTarget(const std::string& key) const;
    // The stored request: its request line and the headers that matching and
    // SipMessage::createResponse use, without its body or any other header.
    const SipMessage* serverRequest(const std::string& key) const;

    // Cancels every timer and drops every transaction without any callback.
    void clear();

    // Transaction keys: "C|branch|method" for client transactions; for server
    // transactions "S|branch|sent-by|method" (RFC 3261 branch) or the RFC 2543
    // form "S2543|Call-ID|CSeq|From tag|Request-URI|sent-by|method". An ACK
    // keys as the INVITE it acknowledges. Empty without a top Via (or CSeq).
    static std::string clientKey(const SipMessage& message);
    static std::string serverKey(const SipMessage& request, const std::string& methodOverride = {});

    // Counts of live transactions, for diagnostics and tests.
    std::size_t clientCount() const { return clients_.size(); }
    std::size_t serverCount() const { return servers_.size(); }
    // Client transactions other than INVITE still without a final response,
    // leaving out those of the method named.
    std::size_t unansweredClients(std::string_view skipping) const;
    // INVITE server transactions whose final non-2xx response still waits for its ACK.
    std::size_t unacknowledgedServers() const;
    // The memory the server transactions hold, as counted against kMaxServerTransactionBytes.
    std::size_t serverBytes() const { return serverBytes_; }

    // The live server transactions of one source (an IPv6 address's /64).
    std::size_t serverCountFrom(const SocketAddress& source) const;

    RequestHandler requestHandler;
    StrayResponseHandler strayResponseHandler;
    DialogFilter knownDialog;
    StatelessAnswer statelessAnswer;
    SenderOf senderOf;

protected:
    // The loop's timer and task services. Tests replace them with a loop that
    // runs on a manual clock; the product always uses the EventLoop.
    virtual std::uint64_t loopSchedule(std::int64_t delayMs, std::function<void()> function);
    virtual void loopCancel(std::uint64_t id);
    virtual void loopPost(std::function<void()> task);

private:
    void handleRequest(const SipMessage& request, const SipTarget& source);
    void handleResponse(const SipMessage& response, const SipTarget& source);

    std::uint64_t schedule(std::int64_t delayMs, std::function<void()> function);
    void cancelTimer(std::uint64_t& id);
    void cancelTimers(ClientTransaction& transaction);
    void cancelTimers(ServerTransaction& transaction);
    // Timers D, I, J and K: run at once on a reliable transport, which
    // retransmits nothing (RFC 3261 sections 17.1.1.2, 17.1.2.2, 17.2.1, 17.2.2).
    std::uint64_t scheduleEnd(const SipTarget& target, std::int64_t unreliableDelayMs, std::function<void()> end);
    static bool isReliable(const SipTarget& target);
    static void logTransaction(LogLevel level, const std::string& text);

    // The null answer of a request that got no transaction, posted.
    void refuse(SourcedCallback callback);
    void clientRetransmit(const std::string& key);
    void clientTimeout(const std::string& key);
    // A CANCEL went out for this INVITE: without a final response in 64 x T1
    // it is dropped unreported; the call above ends on its own timer.
    void watchCancelledInvite(const std::string& cancelKey);
    void removeClient(const std::string& key);
    // The size rule and a CANCEL's way, applied to a new client transaction.
    void chooseTransport(ClientTransaction& transaction);
    // The request moved to TCP for its size, or empty where it stays.
    std::optional<SipMessage> movedForSize(const SipMessage& request, const SipTarget& target) const;
    // Sends a client transaction's request; over UDP again at once when a
    // request moved for its size finds TCP refused.
    bool sendClient(ClientTransaction& transaction);
    void fallBackToUdp(ClientTransaction& transaction);
    // An address a request went to over TCP for its size (or whose TCP
    // refused it), kept for 64 x T1 from the last note.
    void noteSizeMove(const SocketAddress& address, bool refused);
    static SipMessage makeAck(const SipMessage& invite, const SipMessage& response);

    void serverRetransmit(const std::string& key);
    void serverNoAck(const std::string& key);
    void serverBackstop(const std::string& key);
    void removeServer(const std::string& key);
    void countHeldBytes(ServerTransaction& transaction);
    // What a new request asks of the table: a new call may use the reserve
    // (a stranger's never), a request of ours may also go past its source's
    // total, one in a dialog we do not have takes no place at all.
    enum class RequestKind { NewCall, CancelOfPending, InOurDialog, NoDialog, Other };
    RequestKind kindOf(const SipMessage& request) const;
    enum class Admission { Refused, WithinShare, PastShare };
    Admission admitServer(const ServerTransaction& transaction, RequestKind kind, Sender sender) const;
    // Whether a stranger's request goes on a call of ours that may take the
    // reserve: its CANCEL while its INVITE is unanswered, its dialog's few.
    bool goesOnOurCall(const ServerTransaction& transaction, RequestKind kind) const;
    // The To tag of a stateless answer to a request without one.
    std::string statelessTag(const std::string& key);
    void refuseOverLimit(const SipMessage& request, const SipTarget& responseTarget);
    // A warning that comes in bursts: its first line at once, then one line
    // an interval with the count of that interval's.
    struct SummedWarning {
        std::size_t count = 0;
        std::uint64_t timer = 0;
    };
    void countWarning(SummedWarning& warning, const std::function<std::string()>& line);
    void warnSummed(SummedWarning& warning, const std::function<std::string()>& line);

    EventLoop& loop_;
    TransportTable& transports_;
    const SipTimers timers_;
    std::map<std::string, std::unique_ptr<ClientTransaction>> clients_;
    std::map<std::string, std::unique_ptr<ServerTransaction>> servers_;
    std::size_t serverBytes_ = 0;
    // What each source holds of the server table, all kinds of request together.
    struct SourceShare {
        std::size_t count = 0;
        std::size_t bytes = 0;
        // The places of its dialogs' requests taken past its share.
        std::size_t pastShare = 0;
    };
    std::map<std::string, SourceShare> sourceShares_;
    // How many places each dialog of ours holds (ServerTransaction::dialog).
    std::map<std::string, std::size_t> dialogPlaces_;
    struct SizeMove {
        bool refused = false;
        // The last connection that brought an answer to a moved request: its
        // loss later is a close, not a refusal.
        std::uint64_t answeredConnection = 0;
        std::uint64_t expiryTimer = 0;
    };
    // By address text; at most kMaxSizeMoveAddresses.
    std::map<std::string, SizeMove> sizeMoves_;
    // Strangers' places taken in the reserve (ServerTransaction::strangerInReserve).
    std::size_t strangersInReserve_ = 0;
    SummedWarning limitWarning_;
    SummedWarning strangersNoAckWarning_;
    // Keyed with random bytes, so that a sender cannot foresee our tags.
    HmacSha1 tagHash_;
    std::shared_ptr<bool> alive_;
};

} // namespace qvsip
