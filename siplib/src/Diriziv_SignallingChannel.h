#pragma once

// The signalling-channel state of a call: the last known local and remote addresses of the channel
// that carries its SIP dialog, the query of the transport in progress, and the one completion that
// waits for the query to end (QueryCompleted); with them the path of a network change from the
// user agent through the call to its RTP session.
//
// The call plugs in through SignallingChannel::Owner: it starts the transport query (a SIP call
// through sipSignallingChannelAddresses, an XMPP call with none), copies new addresses into its RTP
// session, and decides whether a settled network change is reported to the RTP layer
// (networkChangeReport gives that decision).
//
// One-shot rule: at most one completion is armed; posting takes it out, so it runs at most once,
// always later from the loop. A query that cannot start still posts the armed completion, with the
// addresses unchanged. Terminating resets the completion and releases the query: a completion armed
// before never runs. A burst of network changes before the loop runs is handled once.
//
// Thread: the engine's message loop (the dispatcher given), like the call.

#include <cstdint>

#include "Rtp_HintAddresses.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_incident.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace Sip {
class Shared;
} // namespace Sip

namespace Diriziv::Private {

using SignallingChannelAddresses = Rtp::HintAddresses::SignallingChannel;
using SignallingChannelCompletion = krel::callback<void(const SignallingChannelAddresses&)>;

// How long the SIP transport may take to tell the channel's addresses.
inline constexpr std::int32_t signallingChannelQueryTimeoutMs = 30000;

// A SIP call's query (its doSignallingChannelAddresses): asks the engine for the channel addresses
// and calls `completion` with the record's local (first) and remote (third) address, posted through
// `engine`'s dispatcher, never inside the engine's callback. Empty when the engine's query did not
// start (the completion is dropped). Releasing the handle releases the engine's query and cancels a
// posted result.
[[nodiscard]] krel::handle2 sipSignallingChannelAddresses(::Sip::Shared& engine, SignallingChannelCompletion completion,
                                                          std::int32_t timeoutMs = signallingChannelQueryTimeoutMs);

// Whether a settled network change reaches the RTP layer: never without an RTP session ("Rtp layer
// not available."); with one, unless the SDK's veto callback (called only when set) returns false
// ("Upper layer decided not to report the change."). Reason is empty when reporting.
struct NetworkChangeReport {
    bool Report = false;
    const char* Reason = "";
};
using NetworkChangeVeto = krel::callback<bool(const Rtp::HintAddresses&)>;
NetworkChangeReport networkChangeReport(const Rtp::HintAddresses* sessionHints, const NetworkChangeVeto& veto);

class SignallingChannel {
    // Debug builds: the thread that first calls an entry point owns the object.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // The call's fields in every log entry of this state.
    struct StateFields {
        krel::string_ref State;
        krel::string_ref RtpState;
        krel::string_ref CallState;
    };

    class Owner {
    public:
        virtual ~Owner();
        // Starts the transport query; empty when none starts (the completion is then dropped).
        [[nodiscard]] virtual krel::handle2 doSignallingChannelAddresses(SignallingChannelCompletion completion) = 0;
        // The stored addresses changed: copy them into the RTP session when there is one.
        virtual void signallingChannelAddressesChanged(const SignallingChannelAddresses& addresses) = 0;
        // A network change with fresh addresses: decide (networkChangeReport) and tell the session.
        virtual void networkParametersChangedWithUpdatedHintAddresses() = 0;
        virtual StateFields stateFields() const = 0;
    };

    // The completion that waits for the current query.
    class QueryCompleted {
    public:
        QueryCompleted(krel::shared_ptr<krel::message::dispatcher> dispatcher, krel::string_ref logOrigin);

        // Holds `completion` (stamped with `from` when it carries no origin), deleting one held before.
        void arm(const krel::location& from, krel::auto_ptr<krel::message> completion);
        // Posts the held completion at once; nothing when none is held.
        void post(const krel::location& from);
        // Deletes the held completion and cancels every one this holder posted that has not run.
        void reset(const krel::location& from);
        bool isArmed() const noexcept { return _holder.holds(); }

    private:
        krel::string _logOrigin;
        krel::message::holder _holder;
    };

    // `owner` outlives this object (the call holds it). Arms the network-change holder.
    SignallingChannel(Owner& owner, krel::shared_ptr<krel::message::dispatcher> dispatcher, krel::string_ref logOrigin);
    ~SignallingChannel();
    SignallingChannel(const SignallingChannel&) = delete;
    SignallingChannel& operator=(const SignallingChannel&) = delete;

    // Both empty until the first query completes.
    const SignallingChannelAddresses& addresses() const noexcept { return _addresses; }
    bool isQueryInProgress() const noexcept { return static_cast<bool>(_query); }
    QueryCompleted& queryCompleted() noexcept { return _queryCompleted; }

    // updateSignallingChannelAddresses (from): starts a query (releasing one in progress); when none
    // starts, posts the armed completion at once.
    void updateAddresses(const krel::location& from);
    // updateSignallingChannelAddresses (from, completion): cancels the query in progress, arms the
    // completion in place of any other, then starts a query.
    void updateAddresses(const krel::location& from, krel::auto_ptr<krel::message> completion);
    // The call ends: the armed completion is deleted unrun and the query released. Network changes
    // are still heard (the call reports that it has no RTP layer).
    void terminate(const krel::location& from);
    // The user agent's network change: releases the query and posts the network-change message
    // unless one is already on its way.
    void networkParametersChanged();

private:
    void completed(const SignallingChannelAddresses& addresses);
    void networkParametersChangedDelayed();
    void armNetworkChange();
    void addStateFields(krel::incident::custom& s) const;

    Owner& _owner;
    krel::string _logOrigin;
    SignallingChannelAddresses _addresses;
    QueryCompleted _queryCompleted;
    krel::message::holder _networkChange;
    // Its completion calls back into this object: released first, so it never runs afterwards.
    krel::handle2 _query;
};

} // namespace Diriziv::Private
