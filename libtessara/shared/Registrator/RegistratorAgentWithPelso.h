// The part of a registration agent that moves the responsibility for the account's registration
// between the application and the relay service. While the application is not registered itself the
// relay holds a registration for the account and wakes the application by push; before every local
// registration the part asks the relay to give its registration up (in push modes the agent waits
// until the relay no longer holds it), reports the local registration with a lease and repeats that
// report before the lease runs out, and reports its end so that the relay takes the registration back.
//
// The part owns the account's relay client and the registration-state delivery, for which it is the
// host. It keeps the client serving the agent's current account, hands it the push tokens, turns the
// client's notices into the hooks the agents collection installs (missed calls, incoming calls,
// pending messages, clock offset) and its message texts into registration-error notices, and hands
// out the relay's missed calls as call events and its pending incoming calls as records.
//
// Thread: the main thread; no lock. Every message it posts has one of its own sources and is
// cancelled by the destructor; the relay client, which holds the completions of its requests, goes
// with the part, so no completion reaches a destroyed part.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/NetworkType.h"
#include "shared/Pelso/PelsoAgent.h"
#include "shared/PushNotificationProcessor/PushNotificationCompletionInfo.h"
#include "shared/PushToken/PushTokenService.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/RegistratorAgentWithPush.h"
#include "shared/Registrator/RegistratorPelsoRegistrationStateDelivery.h"

namespace Registrator {

class Account;
class AgentBase;

// The message in the relay client's text slot: running it hands the text the client wrote into it to
// the callback.
using ErrorMsg = Rurezizer::Pelso::Agent::TextMessage;

class AgentWithPelso : public PelsoRegistrationStateDelivery::Host {
public:
    using RelayClient = Rurezizer::Pelso::Agent;
    using PelsoRegResult = RelayClient::PelsoRegResult;
    using CompletionInfo = Rurezizer::PushNotificationProcessor::PushNotificationCompletionInfo;
    using PushCompletion = krel::callback<void(const CompletionInfo&)>;
    using NoticeHook = krel::callback<void(const krel::string& selector)>;
    using PushTestCallback = krel::callback<void(const krel::string& accountId, unsigned char result)>;
    using LifecycleState = Application::Lifecycle::State;
    // Makes the relay client for an account; null when none can be made (then the part behaves as if
    // the relay never answered and the account registers at once).
    using RelayFactory = krel::callback<std::unique_ptr<RelayClient>(const Account&, Rurezizer::Network::Type)>;

    // The record of the last push-triggered state report. Its completion runs at most once, when the
    // relay's reply to the report has been handled; a released handle detaches it.
    struct ReportRegistrationStateData : SharedData<AgentWithPelso, PushCompletion> {
        std::int32_t sequence = 0;
        // Drops the delivery's report in flight (while the part still exists).
        void cancel() override;
    };
    using ReportHandle = SharedDataHandle<ReportRegistrationStateData>;

    // A call the relay holds for the application to take; kind 0 and empty texts stand for none.
    struct PendingIncomingCall {
        // The peer-address kind and text of "user@domain".
        std::int32_t addressKind = 0;
        krel::string address;
        krel::string displayName;
        krel::string media;
        krel::string callId;
        std::int64_t reserved = 0;
        // Unix seconds as the relay wrote them; 0 when not a number.
        std::int64_t timestamp = 0;
    };

    explicit AgentWithPelso(AgentBase& agent);
    AgentWithPelso(const AgentWithPelso&) = delete;
    AgentWithPelso& operator=(const AgentWithPelso&) = delete;
    ~AgentWithPelso() override;

    // ---- the delivery's host
    // Seconds since 2001 read at the first use, advanced from then on by the monotonic clock: leases
    // are measured on it, and a system clock set back or forward must neither end a hand-off early
    // nor keep a retired agent alive.
    double currentTime() const override;
    bool isNetworkAvailable() const override;
    bool isRelayRequestRunning() const override;
    bool startRelayRequest(std::int32_t leaseSeconds, PelsoRegistrationStateDelivery::Completion completion) override;
    void cancelRelayRequest() override;
    void scheduleRetry(std::int32_t delayMs) override;
    void cancelRetry() override;
    void onRelayReply(PelsoRegResult result, bool mayReregister) override;
    void onStaleRelayReply(PelsoRegResult result) override;

    // ---- the hand-off, for the concrete agent and the registration feature
    // A local registration is about to start: the relay is asked to give up its registration.
    void startLocalRegistration();
    // The repeated about-to-register request while the agent waits in PushHandshake.
    void retryAboutToRegister();
    void onLocallyRegistered();
    void reportNotRegistered(NotRegisteredReportReason reason);
    void reportUnregisteredUnderPush();
    void accountWillUnregister();
    // The refresh step, after the registration feature's.
    void refresh();
    // A push asks the account to report its registration state; the completion gets the value 1 once
    // the relay's reply is handled. A second request drops the first completion uncalled.
    ReportHandle reportRegistrationState(PushCompletion completion);
    bool isDeliveryInProgress() const;
    // Busy with the relay: a request outstanding, a hand-off running, or the delivery in progress.
    bool isBusyWithRelay() const;
    void onPelsoResult(PelsoRegResult result, bool mayReregister);
    void afterPelsoResult(PelsoRegResult result);

    // ---- relay client management and notices
    // Makes sure the relay client exists (when one can be made) and serves the agent's account.
    void updatePelsoAgent();
    void onPushTokensChanged(const Rurezizer::PushToken::DataSet& tokens);
    // The oldest missed call the relay reported, as a call event; null when none.
    Rurezizer::EventHistory::CallEvent::Pointer takeMissedCallEvent();
    std::int32_t pendingIncomingCallCount() const;
    PendingIncomingCall takePendingIncomingCall();
    void wantIncomingCall(krel::string_ref pushedId);
    krel::auto_ptr<Rurezizer::CancelableHandle> reportPushTest(krel::string_ref text, RelayClient::PushCompletion completion);
    // The completion always comes from a later message or from the relay's reply.
    bool startPushTest(std::int32_t expires, PushTestCallback completion, std::int32_t kind);
    void setMissedCallsNotice(NoticeHook hook) { _missedCallsNotice = std::move(hook); }
    void setIncomingCallsNotice(NoticeHook hook) { _incomingCallsNotice = std::move(hook); }
    void setPendingMessagesNotice(NoticeHook hook) { _pendingMessagesNotice = std::move(hook); }
    void setClockOffsetNotice(NoticeHook hook) { _clockOffsetNotice = std::move(hook); }

    // ---- what it holds
    RelayClient* relay() const noexcept { return _relay.get(); }
    // The relay's registration state as last seen: 0 none, 1 possibly registered, 2 not registered.
    std::int32_t relayState() const noexcept { return _relayState; }
    bool locallyRegistered() const noexcept { return _locallyRegistered; }
    double lastRelayExchange() const noexcept { return _lastRelayExchange; }
    const Rurezizer::PushToken::DataSet& pushTokens() const noexcept { return _pushTokens; }
    const PelsoRegistrationStateDelivery& delivery() const noexcept { return *_delivery; }
    bool reReportScheduled() const noexcept { return _reReportPending; }
    // The relay client's lease in seconds; 60 without a client (the account's default).
    std::int32_t lease() const;

    // ---- seams (the SDK's own when not given)
    void useRelayFactory(RelayFactory factory) { _relayFactory = std::move(factory); }
    void useNetworkType(krel::callback<Rurezizer::Network::Type()> type) { _networkType = std::move(type); }
    void useRelayLifecycleState(krel::callback<LifecycleState()> state) { _lifecycleState = std::move(state); }

private:
    void startAboutToRegister();
    void onAboutToRegisterDone(std::int32_t generation, PelsoRegResult result);
    void scheduleReReport();
    void reportCurrentState();
    void configurePushTokens(const Rurezizer::PushToken::DataSet& tokens);
    void fillNoticeSlots();
    void onMissedCallsNotice();
    void onIncomingCallsNotice();
    void onPendingMessagesNotice();
    void onClockOffsetNotice();
    void onPelsoMessage(const krel::string& text);
    void onRelayStatus(bool ok);
    void onPushTestResult(RelayClient::PelsoPushTestResult result);
    void onAccountUpdated(const Account* previous, const Account& next, bool unchanged);
    void onNetworkChanged(Rurezizer::Network::Type type, const krel::network::interface_snapshot& interfaces);
    void completePush();
    Rurezizer::Network::Type currentNetworkType() const;
    LifecycleState currentLifecycleState() const;
    bool pushMode() const;
    bool sipAccount() const;
    std::unique_ptr<RelayClient> makeRelay();

    std::unique_ptr<RelayClient> _relay;
    AgentBase& _agent;
    Rurezizer::PushToken::DataSet _pushTokens;
    bool _firstRefresh = true;
    double _lastRelayExchange = 0;
    std::int32_t _relayState = 0;
    bool _locallyRegistered = false;
    krel::message::source _reReportSource;
    krel::message::source _retrySource;
    std::unique_ptr<PelsoRegistrationStateDelivery> _delivery;
    NoticeHook _missedCallsNotice;
    NoticeHook _incomingCallsNotice;
    NoticeHook _pendingMessagesNotice;
    NoticeHook _clockOffsetNotice;
    PushTestCallback _pushTestResult;
    krel::shared_ptr<ReportRegistrationStateData> _pushCompletion;

    bool _reReportPending = false;
    mutable bool _clockAnchored = false;
    mutable double _wallAnchor = 0;
    mutable std::int64_t _monotonicAnchor = 0;
    krel::message::source _source;
    RelayFactory _relayFactory;
    krel::callback<Rurezizer::Network::Type()> _networkType;
    krel::callback<LifecycleState()> _lifecycleState;
};

} // namespace Registrator
