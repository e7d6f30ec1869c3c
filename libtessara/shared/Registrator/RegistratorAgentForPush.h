// The push-only agent of an account. While the application sleeps, an account that takes its calls by
// push is not kept registered by its SIP agent: the relay holds the waiting calls and messages and
// sends a push. The collection then makes (or finds) this agent, which opens a SIP transport tunnelled
// through the relay, runs a SIP user agent over it, asks the relay for the waiting calls and hands
// them, and the waiting messages, to the push feature it is built on. It can also place outgoing
// calls through the relay. It is short-lived: the collection's sweep removes it once isReadyToDie.
//
// Thread: the main thread; no lock. Posted work has the agent as source and dies with it.
#pragma once

#include <cstdint>
#include <memory>

#include "Sip_NonStandardHeaders.h"
#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Registrator/PelsoTunnel.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentWithPush.h"

namespace Registrator {

// "@pelso:" followed by the account's "selector" (empty without one).
krel::string pushAgentIdFor(const Account& account);

// The collection's question to an agent of kind "forPush" in its sweep (after `tick`); false for any
// other kind, which never leaves this way.
bool isPushAgentReadyToDie(AgentBase& agent);

// The calls the relay lists with its NoIncomingCall answer: two sorted lists without duplicates (ids
// compared as PushCallId orders them), and whether any entry gave a reason.
struct RelayIncomingCalls {
    krel::array<PushCallId> missed;
    krel::array<PushCallId> answeredElsewhere;
    bool anyReason = false;
};
// Reads "Body" / "IncomingCalls" / entries with "MissedReason" and "CallId"; an entry whose reason is
// "AnsweredElsewhere" goes to that list, every other one to the missed list. Nothing when the text is
// not XML or its root is not "Body"; a Body without "IncomingCalls" lists nothing.
krel::optional<RelayIncomingCalls> parseRelayIncomingCalls(krel::string_ref body, bool useDialogId);

namespace PelsoIncomingCollection {
KREL_STRING_ENUM(Action,
                 (full_reset, 0, "full_reset"),
                 (fresh_socket, 1, "fresh_socket"),
                 (retarget, 2, "retarget"),
                 (skipped_active_call, 3, "skipped_active_call"),
                 (already_collecting, 4, "already_collecting"),
                 (legacy_noop, 5, "legacy_noop"));

// The action for a push, from the tunnel's state: `state` null without a tunnel.
Action chooseAction(const PelsoTunnel::State* state, PelsoTunnel::State previous, bool recovery, bool activeRelayCall);
} // namespace PelsoIncomingCollection

class AgentForPush : public AgentBase, public AgentWithPush {
public:
    KREL_STRING_ENUM(IncomingCollectionTrigger, (call, 0, "call"), (message, 1, "message"));

    // `shareWith`: the account's main agent's push feature (or null); `headers`: the SIP agent's extra
    // headers (or null, then an empty set). The tunnel comes from `tunnels`; without a factory, or
    // when it makes none, the agent has no tunnel and degrades as a tunnel-less agent does.
    AgentForPush(krel::string_ref relayParameter, krel::string_ref agentId, Rurezizer::Context* context,
                 AgentController* owner, const Account& account, AgentWithPush* shareWith,
                 krel::shared_ptr<Sip::NonStandardHeaders> headers, PelsoTunnelFactory tunnels);
    ~AgentForPush() override;

    // ---- the agent base
    void refresh() override;
    std::unique_ptr<Call::Base> call(CallEventPointer event, CallOptions options) override;
    std::unique_ptr<Call::Base> readIncomingCall() override;
    State::Type getCurrentState() const override;
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport() override { return nullptr; }
    void tick() override;
    // Always: the tick watches the relay tunnel and the sweep decides when the agent may go.
    bool wantsTick() const override { return true; }
    krel::handle2 fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion completion) override;
    const AgentWithPush* pushFeature() const override { return this; }
    AgentWithPush* pushFeature() override { return this; }

    // ---- the push feature
    PushUserAgent* diriziv() override { return _userAgent.get(); }

    // ---- pushes
    bool collectPendingCall(krel::string_ref callerAddress, krel::string_ref media, krel::string_ref displayName,
                            krel::string_ref pushedId);
    CollectHandle collectPendingMessages(CollectCompletion completion);
    // The tunnel when collection was restarted on it; null otherwise.
    PelsoTunnel* ensureIncomingCollection(IncomingCollectionTrigger trigger);

    void resetPelsoTransport();
    bool isReadyToDie();
    std::int32_t activeRelayCallCount() const;
    // The remote party's URI for a call of this account; none without a user agent.
    krel::optional<krel::string> makeRemoteUri(krel::string_ref target);
    // No method: every method.
    bool addNonStandardHeader(krel::string_ref method, krel::string_ref name, krel::string_ref value);
    void removeNonStandardHeader(krel::string_ref method, krel::string_ref name);

    PelsoTunnel* transport() const noexcept { return _transport.get(); }
    const krel::string& baseAccountId() const noexcept { return _baseAccountId; }
    const krel::string& relayParameter() const noexcept { return _relayParameter; }
    std::int64_t initializedAt() const noexcept { return _initializedAt; }
    std::int64_t errorSince() const noexcept { return _errorSince; }

    // The relay's answer body with NoIncomingCall, applied to the pushed calls.
    void applyNoIncomingCallBody(krel::string_ref body);

private:
    void subscribeForIncomingEvents();
    void onStateChanged();
    void watchState();
    void networkParametersChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces);
    void onPreferencesChanged();
    void dropTransport();
    // The number-rewriting facts of the base account.
    ::NumberRewriting::Context rewritingContext() const;

    krel::string _relayParameter;
    krel::string _baseAccountId;
    std::shared_ptr<PelsoTunnel> _transport;
    std::unique_ptr<PushUserAgent> _userAgent;
    std::int64_t _initializedAt = 0;
    std::int64_t _errorSince = 0;
    krel::array<CallEventPointer> _relayCalls;
    krel::shared_ptr<Sip::NonStandardHeaders> _nonStandardHeaders;
    PelsoTunnelFactory _tunnels;
    krel::message::source _source;
};

} // namespace Registrator
