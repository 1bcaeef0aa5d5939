#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/HostLookupCache.h"
#include "foundation/SocketAddress.h"
#include "media/IceCandidate.h"
#include "media/IceCandidatePair.h"
#include "media/IceConfig.h"

namespace qvsip {

struct StunMessage;

// The ICE agent of one call (RFC 8445, full agent, UDP, no relays): gathers
// host and server-reflexive candidates, checks candidate pairs, answers the
// peer's checks and selects one pair per component.
// Thread: any. Call control's event loop sets it up and starts the checks, a
// TaskPool worker gathers, the call's RTP I/O worker delivers packets and
// ticks it. Everything below mutex_ is guarded by it; datagrams are sent
// through `send` while it is held (lock order: this mutex, then the call's RTP
// reference lock, or a STUN server name's HostLookup). Listeners are queued under the mutex and called in that
// order after its release, by one thread at a time (perhaps not the one that
// queued them, nor before its call returns), so they may call back in.
// Owner: the call, through std::shared_ptr, shared with the handlers it
// installs on the RtpSession. Destroying it sends nothing and calls no
// listener.
class IceAgent {
public:
    // What a session description of ours says about ICE, read in one go so
    // that credentials, candidates and default addresses agree.
    struct Description {
        std::string ufrag;
        std::string password;
        // Every candidate while checks run; once ICE has concluded (RFC 8839
        // section 4.4.1.2.2), only the local ends of the selected pairs.
        std::vector<IceCandidate> candidates;
        std::optional<IceCandidate> rtp;   // default destination of component 1
        std::optional<IceCandidate> rtcp;  // of component 2
        // The remote ends of the selected pairs once ICE has concluded; a
        // controlling agent's re-offer lists them in a=remote-candidates.
        std::vector<IceCandidate> remoteSelected;
        bool concluded = false;
        bool controlling = false;
    };

    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using SendFunction =
        std::function<bool(int componentId, const uint8_t* data, size_t size, const SocketAddress& to)>;
    using SelectedListener =
        std::function<void(int componentId, const SocketAddress& local, const SocketAddress& remote)>;
    using StateListener = std::function<void(IceState)>;
    using GatheringDoneListener = std::function<void()>;
    // Listener calls made while mutex_ is held, queued on the agent in the
    // order made and delivered after it is released (deliverPending).
    class DeferredList {
    public:
        explicit DeferredList(std::deque<std::function<void()>>& queue) : queue_(queue) {}
        void push_back(std::function<void()> call) { queue_.push_back(std::move(call)); }

    private:
        std::deque<std::function<void()>>& queue_;
    };

    // One outstanding Binding request to a STUN server.
    struct GatherTransaction {
        std::array<uint8_t, 12> transactionId{};
        int32_t componentId = 1;
        SocketAddress server;
        std::string serverText;  // as configured
        int32_t sendCount = 0;   // retransmissions so far
        TimePoint lastSent;
        std::vector<uint8_t> request;
        bool done = false;
    };

    // One outstanding connectivity check of ours.
    struct CheckTransaction {
        std::array<uint8_t, 12> transactionId{};
        size_t pairIndex = 0;
        bool useCandidate = false;
        // The role the request claimed (ICE-CONTROLLING or ICE-CONTROLLED).
        bool controlling = false;
        int32_t retransmits = 0;
        TimePoint lastSent;
        std::vector<uint8_t> request;
        int32_t componentId = 1;
        SocketAddress destination;
    };

    // A check of the peer that arrived before we could pair it.
    struct EarlyCheck {
        int32_t componentId = 1;
        SocketAddress source;
        uint32_t priority = 0;
        bool useCandidate = false;
    };

    // Enough for every candidate a peer offers on both components; a peer
    // that sends from more source addresses before its answer arrives gets
    // answered, but those checks are not replayed.
    static constexpr size_t kMaxEarlyChecks = 64;
    // The remote candidates kept, signalled and peer-reflexive: twice the
    // check list's default, room for both components; later ones are dropped.
    static constexpr size_t kMaxRemoteCandidates = 200;

    // `components` is clamped to 1..2. The tie-breaker is drawn here and never
    // changes; the local credentials change only with restart(). STUN server
    // names are looked up through `names`, which the calls of a user agent
    // share; without one the agent makes its own when it needs one.
    IceAgent(IceConfig config, int components, bool controlling, SendFunction send,
             std::shared_ptr<HostLookupCache> names = nullptr);
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    // Drawn at construction and again by restart().
    std::string localUfrag() const;
    std::string localPassword() const;

    void setOnSelected(SelectedListener listener);
    void setOnStateChange(StateListener listener);
    void setOnGatheringDone(GatheringDoneListener listener);
    void setRemoteCredentials(const std::string& ufrag, const std::string& password);
    // An ICE-lite peer never controls (RFC 8445 section 6.1.1).
    void setRemoteIceLite(bool lite);
    void setControlling(bool controlling);

    bool isControlling() const;
    IceState state() const;
    bool gatheringDone() const;
    std::optional<SocketAddress> selectedRemoteAddress(int componentId) const;

    // Reads the local interfaces: run it on a TaskPool worker. Never waits
    // for a STUN server's name: one not known yet is asked for in the bases'
    // address family and used if its answer comes before the gathering time
    // is up. `bases` holds the local address of each component's socket.
    void gather(const std::vector<SocketAddress>& bases);
    // Local candidates except peer-reflexive ones, for the SDP.
    std::vector<IceCandidate> localCandidates() const;
    // The first server-reflexive candidate of the component, else its first host candidate.
    std::optional<IceCandidate> defaultCandidate(int componentId) const;
    Description describe() const;

    // An ICE restart (RFC 8445 section 9): new local credentials, and every
    // state but the role and the gathered candidates flushed; the checks
    // start again once the peer's new credentials and candidates are in.
    // Media goes on to the previous selection until a new one is made.
    void restart();
    // The controlling peer's re-offer names the pair it selected before our
    // own checks told us (RFC 8839 section 4.4.3.1): a controlled agent
    // takes it as selected for that component unless it has one already.
    void adoptPeerSelection(int componentId, const SocketAddress& local, const SocketAddress& remote);

    // Past kMaxRemoteCandidates the candidate is dropped; past the check
    // list's limit the lowest priority pair not yet checked gives way.
    void addRemoteCandidate(const IceCandidate& candidate);
    // Only the first call does anything, until forgetRemote.
    void startChecks();
    // Another peer answers our offer instead (a fork of the INVITE): the old
    // peer's credentials, candidates, checks and selection go, the local
    // candidates and the role we started with stay, and the next
    // startChecks checks the new peer.
    void forgetRemote();

    // False when the datagram is not STUN; a STUN datagram is consumed
    // whether or not it could be used.
    bool handlePacket(int componentId, const uint8_t* data, size_t size, const SocketAddress& from);
    // Gathering retransmissions, checks, nomination, time-out and keepalives.
    void tick(TimePoint now);

private:
    friend struct IceAgentTestPeer;

    // Host text and port of a configured STUN server entry.
    struct ServerEntry {
        std::string host;
        uint16_t port = 3478;
    };
    static ServerEntry splitStunServer(std::string_view entry);

    // A STUN server whose name was still being looked up when gathering began.
    struct PendingServer {
        std::string entry;  // as configured
        uint16_t port = 3478;
        std::shared_ptr<HostLookup> lookup;
    };

    static constexpr size_t kNone = static_cast<size_t>(-1);

    void setState(IceState state, DeferredList& deferred);

    // Gathering.
    void finishGathering(DeferredList& deferred);
    size_t findLocalHostCandidate(int componentId, const SocketAddress& address) const;
    void gatherTick(TimePoint now, DeferredList& deferred);
    // A Binding request to the server from the component, when of its family.
    void requestServer(int componentId, const std::string& entry, const SocketAddress& server, TimePoint now);
    void takeResolvedServers(TimePoint now, DeferredList& deferred);
    void finishGatheringIfAnswered(DeferredList& deferred);
    bool handleGatherResponse(const StunMessage& message, DeferredList& deferred);

    // Outgoing checks.
    void addPair(size_t remoteIndex);
    void sendCheck(size_t pairIndex, bool useCandidate, TimePoint now);
    void handleResponse(int componentId, const StunMessage& message, const uint8_t* data, size_t size,
                        const SocketAddress& from, DeferredList& deferred);
    void recomputePairPriorities();
    void retransmitChecks(TimePoint now);
    void paceChecks(TimePoint now);

    // Incoming checks and nomination.
    void handleRequest(int componentId, const StunMessage& request, const uint8_t* data, size_t size,
                       const SocketAddress& from, DeferredList& deferred);
    void sendErrorResponse(const StunMessage& request, int componentId, const SocketAddress& from, int code,
                           const std::string& reason);
    void rememberEarlyCheck(int componentId, const SocketAddress& from, uint32_t priority, bool useCandidate);
    void replayEarlyChecks();
    // Drops all that the peer told us or the checks with it taught us; mutex_ held.
    void forgetPeerLocked();
    size_t findRemoteCandidate(int componentId, const SocketAddress& address) const;
    // kNone when the remote list is full.
    size_t addRemotePeerReflexive(int componentId, const SocketAddress& address, uint32_t priority);
    void nominate(TimePoint now);
    void onPairNominated(size_t pairIndex, DeferredList& deferred);
    void updateCompletion(DeferredList& deferred);

    void checkTimeout(TimePoint now, DeferredList& deferred);
    void sendKeepalives(TimePoint now);

    int pairComponent(const IceCandidatePair& pair) const { return local_[pair.localIndex].componentId; }
    // The local end of a pair as the peer sees it.
    const IceCandidate& validLocal(const IceCandidatePair& pair) const {
        return local_[pair.validLocalIndex == kNone ? pair.localIndex : pair.validLocalIndex];
    }
    // Runs the queued listener calls in order, one thread at a time: a thread
    // that finds another delivering leaves its calls to it. Two threads each
    // running their own calls could deliver an older state after a newer one.
    void deliverPending();

    const IceConfig config_;
    const int32_t components_;
    const SendFunction send_;
    std::shared_ptr<HostLookupCache> names_;  // set by gather() only

    mutable std::mutex mutex_;
    SelectedListener onSelected_;
    StateListener onStateChange_;
    GatheringDoneListener onGatheringDone_;
    std::deque<std::function<void()>> pending_;
    bool delivering_ = false;

    std::string localUfrag_;
    std::string localPassword_;
    std::string remoteUfrag_;
    std::string remotePassword_;

    bool controlling_;
    bool controllingAtStart_;
    uint64_t tieBreaker_ = 0;
    bool remoteIceLite_ = false;

    std::vector<IceCandidate> local_;
    std::vector<IceCandidate> remote_;
    std::vector<IceCandidatePair> pairs_;
    std::deque<size_t> triggered_;
    std::vector<CheckTransaction> checks_;
    std::vector<GatherTransaction> gatherTransactions_;
    std::vector<PendingServer> pendingServers_;
    std::vector<SocketAddress> gatherBases_;  // one per component that has one

    bool gathering_ = false;
    bool gatheringDone_ = false;
    TimePoint gatheringStart_{};
    bool checksStarted_ = false;
    TimePoint checkStart_{};
    TimePoint lastCheck_{};
    TimePoint lastKeepalive_{};

    std::map<int, TimePoint> firstSuccess_;
    std::map<int, size_t> selected_;
    // After an error answer to a nomination, the component is nominated again
    // no sooner than this, so a peer that keeps refusing is not flooded.
    std::map<int, TimePoint> nominationRetryAt_;

    IceState state_ = IceState::New;

    std::vector<EarlyCheck> earlyChecks_;

    // Where "now" comes from outside tick(); tests substitute a manual clock.
    std::function<TimePoint()> clock_ = [] { return Clock::now(); };
};

}  // namespace qvsip
