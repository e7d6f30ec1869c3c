// The registration agents of one SDK context. The collection keeps one agent per enabled account
// (and push-only agents on demand), decides whether an account may register and communicate, is the
// one place agent notifications arrive and leave through its notice slots, retires agents through a
// dead-agent list swept every five seconds, and offers per-account operations to the rest of the SDK.
//
// The SDK context owns the collection; a new collection replaces and deletes the previous one.
//
// Thread: the main thread (the core message loop); no lock. Messages posted on the collection's
// behalf are cancelled when it is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/EventHistory/Event.h"
#include "shared/Messaging/MediaAgents.h"
#include "shared/NetworkType.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentController.h"
#include "shared/Registrator/RegistratorAgentWithPelso.h"
#include "shared/Registrator/RegistratorPresenceHolder.h"

namespace Rurezizer {
class Context;
namespace EventHistory {
class Storage;
}
namespace PreferenceKeys {
class PrefKeySettingsService;
}
} // namespace Rurezizer

namespace PreferenceKeys {
class Settings;
}

namespace Call {
class Repository;
}

namespace Balance {
struct Record;
}

namespace Registrator {

// Byte order over the common length, then the shorter first; looks up by any text.
struct AgentIdLess {
    using is_transparent = void;
    static std::string_view view(const krel::string& s) noexcept { return s.view(); }
    static std::string_view view(std::string_view s) noexcept { return s; }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept { return view(a) < view(b); }
};

// The agents, sorted by id, each owned by its entry.
using AgentMap = std::map<AgentId, std::unique_ptr<AgentBase>, AgentIdLess>;

class Agents : public AgentController, public PresenceHolder, public krel::enable_handle2_disposer {
public:
    using CallEventPointer = AgentBase::CallEventPointer;
    using MessageEventPointer = AgentBase::MessageEventPointer;
    using IdCallback = krel::callback<void(const krel::array<char>&)>;
    using MissedCallsCallback = krel::callback<void(const krel::array<char>&, const krel::array<CallEventPointer>&)>;
    using ErrorCallback = krel::callback<void(const krel::array<char>&, const krel::error&)>;
    using CallEventIdCallback = krel::callback<void(std::uint32_t eventId)>;
    using AccountCallback = krel::callback<void(const Account&)>;

    // `context` is not owned and may be null in unit tests (then the steps that need it are skipped).
    explicit Agents(Rurezizer::Context* context);
    ~Agents() override;
    Agents(const Agents&) = delete;
    Agents& operator=(const Agents&) = delete;

    Rurezizer::Context* context() const noexcept { return _context; }
    const AgentMap& agents() const noexcept { return _agents; }
    // The agent filed under the id; null when none is.
    AgentBase* agentById(krel::string_ref id) const;
    krel::belts::stateful_producer<std::reference_wrapper<const AgentMap>>& agentsBelt() noexcept {
        return *_agentsBelt;
    }

    // ---- controller: the registration decision and the constraints
    bool shouldRegister(const Account& account) override;
    bool isCommunicationAllowed(const Account& account) override;
    virtual bool hasNetworkConstraint(const Account& account);
    virtual bool isSsidAllowed(const Account& account);

    // ---- collection core: lifecycle hooks, sweep timer, agent notifications
    // Connects the agent's notification slots to the collection's handlers (a live SIP/XMPP agent).
    void connectNotifications(AgentBase& agent);
    // Files the agent under its id (replacing and deleting any agent there), publishes the map.
    void fileAgent(std::unique_ptr<AgentBase> agent);

    // ---- registration decision, agent states and dead agents
    void agentRegStateChanged(const AgentId& id);
    // Every agent's registration record into its stored account, and the settings saved if that
    // asked for a save.
    void storeRegistrationRecords();
    void delayedCallEnded(krel::string_ref accountId);

    // ---- communication constraints
    // The interface kind the account may use (0 "unspecified" when any).
    std::int32_t effectiveNetworkConstraint(const Account& account);
    bool checkSsidLists(krel::string_ref allowed, krel::string_ref disallowed);
    // Passes a network change to every agent.
    void networkChanged();
    // Where the links' kinds are read (RegistratorInterfaceKinds.h); tests point it at a tree of
    // their own.
    void setSysfsNetRoot(std::string root);

    // ---- agent creation, update and removal
    // A new, connected and refreshed agent for the document; null when the document is not valid.
    std::unique_ptr<AgentBase> newAgentForXml(const krel::xml::tree& document);
    void updateAccount(const krel::string& accountId);
    void updateAllAccounts();
    void activate();
    void removeAccount(const krel::string& accountId);
    void killPushAgents();
    void contextInitialized();
    void settingsChanged();
    krel::handle2 addAccountAddedListener(AccountCallback listener);
    krel::handle2 addAccountRemovedListener(AccountCallback listener);

    // ---- calls and per-account queries
    std::unique_ptr<Call::Base> call(CallEventPointer event, CallOptions options);
    bool autoReceiveVideo(krel::string_ref accountId, Rurezizer::Network::Type network);
    bool autoSendVideo(krel::string_ref accountId, Rurezizer::Network::Type network);
    void callEnded(krel::string_ref accountId, bool ended);

    // ---- agent creation seams, push-only agents and per-account queries
    // Makes the agent of a valid SIP or XMPP account (the collection connects and refreshes it);
    // null when none can be made. Without a maker such accounts get no agent.
    using AgentMaker = krel::callback<std::unique_ptr<AgentBase>(Agents&, const Account&)>;
    void setSipAgentMaker(AgentMaker maker) { _sipAgentMaker = std::move(maker); }
    void setXmppAgentMaker(AgentMaker maker) { _xmppAgentMaker = std::move(maker); }
    // The push-only agent class lives with the push feature: its maker gets the selector, the
    // account, the agent id, the SIP agent's push feature (or null) and the account's own agent (or
    // null, for its shared headers); `readyToDie` answers the agent's isReadyToDie. Without a maker
    // pushAgentFor makes nothing and the sweep keeps every push-only agent.
    using PushAgentMaker = krel::callback<std::unique_ptr<AgentBase>(
        Agents&, krel::string_ref selector, const Account&, const AgentId&, AgentWithPush*, AgentBase*)>;
    void setPushAgentMaker(PushAgentMaker maker, krel::callback<bool(AgentBase&)> readyToDie) {
        _pushAgentMaker = std::move(maker);
        _pushAgentReadyToDie = std::move(readyToDie);
    }
    // The services the account documents and shared keys come from; when unset (or gone) they are
    // looked up in the SDK's registry at each use.
    void setSettingsServices(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings,
                             krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<
                                 Rurezizer::PreferenceKeys::LibtessaraSharedKeys>> sharedKeys);
    // The push-only agent filed under `pushAgentId`, made (and filed) when missing; null when no
    // maker is set or it makes none.
    AgentBase* pushAgentFor(krel::string_ref selector, const Account& account, const AgentId& pushAgentId,
                            AgentWithPush* pushFeature);
    // Asks the account's media download agent for an attachment of the event; false when the
    // account has no agent or the agent no download agent.
    bool downloadAttachment(MessageEventPointer event, std::int32_t index, bool flag);
    // Call-through and web callback through the cellular-functions facet of the account's agent:
    // false when there is no agent or facet, or the facet refuses. An accepted request's account
    // becomes the pending one of its kind, which the cancels act on; a cancel leaves it remembered.
    bool requestCallThrough(krel::string_ref accountId, CallEventPointer event) {
        return _cellular.requestCallThrough(accountId, std::move(event));
    }
    bool requestWebCallback(krel::string_ref accountId, CallEventPointer event) {
        return _cellular.requestWebCallback(accountId, std::move(event));
    }
    void cancelCallThrough() { _cellular.cancelCallThrough(); }
    void cancelWebCallback() { _cellular.cancelWebCallback(); }
    // What the account's facet answers; false without agent or facet.
    bool isCallThroughAvailable(krel::string_ref accountId, bool networkPresent) const {
        return _cellular.isCallThroughAvailable(accountId, networkPresent);
    }
    bool isWebCallbackAvailable(krel::string_ref accountId) const {
        return _cellular.isWebCallbackAvailable(accountId);
    }
    // Told of every completed call-through, in owner-address order; the facet is answered with the
    // logical and of their answers (false when none listens). Registering again replaces.
    using CallThroughListener = krel::callback<bool(CallEventPointer, bool success, const krel::string& message)>;
    void addCallThroughResultListener(const void* owner, CallThroughListener listener) {
        _cellular.addCallThroughResultListener(owner, std::move(listener));
    }
    void removeCallThroughResultListener(const void* owner) {
        _cellular.removeCallThroughResultListener(owner);
    }
    // Told of every completed web callback with the requesting account; an empty one clears it.
    using WebCallbackResultCallback =
        krel::callback<void(const krel::string& accountId, bool success, const krel::string& message)>;
    void setWebCallbackResultCallback(WebCallbackResultCallback callback) {
        _notices.webCallbackResult = std::move(callback);
    }
    // The cellular-dialling entry: the cellular-functions feature is not in this build, so it
    // answers false (nothing started).
    bool dialCellular(krel::string_ref accountId, CallEventPointer event);
    // The balance the account's agent keeps (the process-wide empty record without agent or balance
    // feature); a check now that re-arms the period; a check after the account's
    // "balanceCheckDelayInSeconds", dropped with the collection.
    const Balance::Record& currentBalance(krel::string_ref accountId) const;
    void refreshBalance(krel::string_ref accountId);
    void scheduleBalanceCheck(krel::string_ref accountId);

    // ---- routing (look-ups the others use)
    const Account* accountById(krel::string_ref accountId) const;
    State::Type registrationStateFor(krel::string_ref accountId) const;
    AgentBase* agentForSelector(krel::string_ref selector) const;
    krel::string accountIdForSelector(krel::string_ref selector) const;

    // ---- routing of calls, pushes and messages to agents. Each operation finds the agent (by id,
    // by selector, or an id tried first as an id and then as a selector), takes the part that does
    // the work and forwards; a missing agent or part answers the default named here, and a callback
    // handed in with such a request is released uncalled.
    using FetchCompletion = Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion;
    using ProgressCallback = krel::callback<void(const Rurezizer::Messaging::AttachmentProgressInfo&)>;
    using AttachmentCallback = krel::callback<void(const Rurezizer::Messaging::AttachmentInfo&)>;
    using ComposingCallback = krel::callback<void(const Rurezizer::Messaging::InboundComposingInfo&)>;

    // The parts of agents that routing reaches but that come with their own classes (the push-only
    // agent, the push and relay features, the SIP agent's own operations). The code that brings a
    // part fills its entry; an empty entry counts as a missing part.
    struct HeaderChange {
        bool add = false;
        krel::string method;
        krel::string selector; // of the SIP agent's rules: empty for requests
        krel::string name;
        krel::string value; // when adding
    };
    struct AgentParts {
        // The push-only agent records a call a push announced: caller address, media, display name,
        // pushed id; true when it collected it.
        krel::callback<bool(AgentBase& pushAgent, krel::string_ref, krel::string_ref, krel::string_ref,
                            krel::string_ref)>
            collectPendingCall;
        // The push feature ends a pushed call: answered elsewhere (true) or missed (false).
        krel::callback<bool(AgentWithPush&, krel::string_ref pushedId, bool answeredElsewhere)> cancelPushedCall;
        // The relay feature asks the relay for the collected call (its pushed id).
        krel::callback<void(AgentWithPelso&, krel::string_ref pushedId)> wantIncomingCall;
        // The SIP agent's own operations (the agent handed over is always of kind "regular").
        krel::callback<std::unique_ptr<Rurezizer::Messaging::MsrpSession>(AgentBase& sipAgent, CallEventPointer)>
            createMsrpSession;
        krel::callback<void(AgentBase& sipAgent, krel::string_ref, krel::string_ref, krel::string_ref, krel::string_ref)>
            directPush;
        // Applies a change to the SIP agent's extra headers, or to the push-only agent's.
        krel::callback<void(AgentBase& agent, const HeaderChange&)> changeHeaders;
        // The push-only agent collects the account's pending messages; the handle ends the request.
        krel::callback<krel::handle2(AgentBase& pushAgent, krel::callback<void(std::int32_t)>)> collectPendingMessages;
    };
    void setAgentParts(AgentParts parts) { _agentParts = std::move(parts); }

    // A fetchNewMessages request: the caller's completion, the merged result and one fetch handle
    // per agent (by its index in the map) whose fetch still runs.
    class FetchSharedData {
    public:
        FetchSharedData(Agents& owner, FetchCompletion completion, std::int32_t number)
            : owner(&owner), completion(std::move(completion)), number(number) {}
        virtual ~FetchSharedData() = default;
        // Drops every per-agent fetch handle (their release, which cancels the fetches still running,
        // is posted); the completion is not called.
        virtual void cancel();
        // Calls the completion with the merged result (an empty one raises "this->_fun == nullptr").
        virtual void complete();
        // An agent's fetch ended: merges its result and drops its entry; true when none runs any more.
        virtual bool agentReported(std::int32_t index, const Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo& info);

        Agents* owner;
        FetchCompletion completion;
        std::int32_t number;
        std::map<std::int32_t, krel::handle2> handles;
        Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo merged;
        // The agents that have reported, and whether agents are still being asked.
        std::set<std::int32_t> reported;
        bool dispatching = true;
    };

    // Per account (the agent filed under the id).
    Rurezizer::Messaging::IncomingTransport::Base* incomingTransportFor(krel::string_ref accountId) const;
    Rurezizer::Messaging::OutgoingTransport::Base* outgoingTransportFor(krel::string_ref accountId) const;
    Rurezizer::Messaging::GroupManagementTransport::Base* groupManagementTransportFor(krel::string_ref accountId) const;
    Rurezizer::Messaging::MediaUpload::Agent* uploadAgentFor(krel::string_ref accountId) const;
    Rurezizer::Messaging::MediaDownload::Agent* downloadAgentFor(krel::string_ref accountId) const;
    bool readyForIncoming(krel::string_ref accountId) const;
    bool readyForOutgoing(krel::string_ref accountId) const;
    std::unique_ptr<Rurezizer::Messaging::MsrpSession> readIncomingMsrpSession(krel::string_ref agentId);
    // A new outgoing MSRP session of the event's account, made by its SIP agent only.
    std::unique_ptr<Rurezizer::Messaging::MsrpSession> createMsrpSession(CallEventPointer event);
    // The agent's waiting incoming call, written to the call-tracking log when there is one.
    std::unique_ptr<Call::Base> readIncomingCall(krel::string_ref agentId);
    // The agent's voice-mail summary while "vmcheck" is on; an empty summary otherwise.
    const MessageSummary& voicemailStatusFor(krel::string_ref accountId) const;
    // Only for a SIP agent: its extra headers, then those of the account's push-only agent.
    void addCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref selector,
                         krel::string_ref name, krel::string_ref value);
    void removeCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref selector,
                            krel::string_ref name);

    // Per account id or selector.
    bool cancelPushedCallAnsweredElsewhere(krel::string_ref idOrSelector, krel::string_ref pushedId);
    bool cancelPushedCallMissed(krel::string_ref idOrSelector, krel::string_ref pushedId);
    // A push delivered directly (not through the relay): handed to a SIP agent; the account id of
    // the agent found, empty when none is.
    krel::string directPushedCall(krel::string_ref idOrSelector, krel::string_ref callerAddress, krel::string_ref media,
                                  krel::string_ref displayName, krel::string_ref pushedId);

    // Per selector.
    // Replaces the account's voice-mail summary; raises the voicemail slot when it changed. The
    // account id, empty when no account matches.
    krel::string voicemailPushFor(krel::string_ref selector, const MessageSummary& summary);
    // A relay push announcing a call: the account's push-only agent (made when missing) collects it.
    // The account id, empty when no account matches.
    krel::string pushedCall(krel::string_ref selector, krel::string_ref callerAddress, krel::string_ref media,
                            krel::string_ref displayName, krel::string_ref pushedId);
    // A relay push announcing messages: the account's push-only agent (made when missing) collects
    // them. The completion gets 0 not completed, 1 completed without messages, 2 with messages; null
    // (and the completion released uncalled) when no account matches or nothing collects.
    using PendingMessagesCompletion = krel::callback<void(std::int32_t)>;
    krel::handle2 collectPendingMessagesFor(krel::string_ref selector, PendingMessagesCompletion completion);

    // Per selector, to the account's relay hand-off feature (the push processors' entries): a push
    // test, the oldest missed call the relay reported, a push-triggered registration-state report
    // and the push-test confirmation. Without agent or feature: false, null or an empty handle, the
    // completion released uncalled.
    bool startPushTestFor(krel::string_ref accountId, std::int32_t expires, AgentWithPelso::PushTestCallback completion,
                          std::int32_t kind);
    CallEventPointer takeMissedCallEventFor(krel::string_ref selector);
    AgentWithPelso::ReportHandle reportRegistrationStateFor(krel::string_ref selector,
                                                            AgentWithPelso::PushCompletion completion);
    krel::auto_ptr<Rurezizer::CancelableHandle> reportPushTestFor(krel::string_ref selector, krel::string_ref text,
                                                                  AgentWithPelso::RelayClient::PushCompletion completion);

    // Hands the event to the outgoing transport of its account. False when it could not: the event
    // is then marked failed ("genericErrorCode" 3 no transport, 5 no stored account, 6 refused,
    // unless the transport marked it failed itself).
    bool sendMessage(MessageEventPointer event);
    // Raised when a send the transport took has ended: the transport, the event, its success.
    using OutgoingMessageCallback =
        krel::callback<void(Rurezizer::Messaging::OutgoingTransport::Base&, MessageEventPointer, bool)>;
    void setOutgoingMessageCallback(OutgoingMessageCallback callback) {
        _messaging.setOutgoingMessageCallback(std::move(callback));
    }

    // The lamp of a number or URI as the account's busy-lamp field answers it; "Unknown" (no pickup
    // code) without agent or field.
    Rurezizer::BusyLampField::QueryResult dialogInfoFor(krel::string_ref accountId,
                                                        krel::array_const_ref<char> entity) const;
    // Per selector: the incoming transport's fetch; null (the completion released uncalled) without
    // agent or transport.
    krel::handle2 fetchMessagesForSelector(krel::string_ref selector, FetchCompletion completion);
    // The event's account's media agents: the upload or download of the event's attachments; an empty
    // handle (the completion released uncalled) without agent or media agent, and while the media
    // agents of this build transfer nothing.
    krel::handle2 uploadAttachmentsFor(MessageEventPointer event,
                                       Rurezizer::Messaging::MediaUpload::Agent::Completion completion);
    krel::handle2 downloadAttachmentsFor(MessageEventPointer event, std::int32_t index,
                                         Rurezizer::Messaging::MediaDownload::Agent::Completion completion);
    // The delivered or displayed notification the event still owes its sender, through the outgoing
    // transport of its account; nothing without one.
    void sendMessageNotification(MessageEventPointer event,
                                 Rurezizer::Messaging::OutgoingTransport::Base::DeliveredNotification);
    void sendMessageNotification(MessageEventPointer event,
                                 Rurezizer::Messaging::OutgoingTransport::Base::DisplayedNotification);
    // The record to the outgoing transport of the account it names; false without one, or refused.
    bool sendOutgoing(const Rurezizer::Messaging::OutgoingTransport::OutgoingRecord& record);

    // Over all agents, in map order.
    // Appends the items of every agent's incoming transport (made when missing).
    void collectIncomingTransportItems(std::vector<Rurezizer::Messaging::IncomingTransport::Item>& out);
    // Pairs (monitored extension, account id), sorted, each once.
    void collectBlfEntries(std::vector<std::pair<krel::string, krel::string>>& out) const;
    // One completion with the merged result once every agent's fetch has ended; null (and the
    // completion never called) when no agent fetches. Releasing the handle cancels the fetches.
    krel::handle2 fetchNewMessages(FetchCompletion completion) {
        return _messaging.fetchNewMessages(std::move(completion));
    }

    // The slots the agents' composing and attachment notifications raise.
    void setComposingCallback(ComposingCallback callback) { _notices.composing = std::move(callback); }
    // Registries: every callback whose handle is held, in registration order.
    krel::handle2 addUploadProgressCallback(ProgressCallback callback) {
        return _messaging.addUploadProgressCallback(std::move(callback));
    }
    krel::handle2 addDownloadProgressCallback(ProgressCallback callback) {
        return _messaging.addDownloadProgressCallback(std::move(callback));
    }

    // ---- notice slots the registration agent service fills: setting a filled slot with a non-empty
    // callback throws krel::runtime_exception; an empty callback clears the slot.
    void setRegistrationStateCallback(IdCallback callback);
    void setVoicemailCallback(IdCallback callback);
    void setPelsoMissedCallsCallback(IdCallback callback);
    void setPelsoPendingMessagesCallback(IdCallback callback);
    void setMissedCallsCallback(MissedCallsCallback callback);
    void setBalanceChangedCallback(IdCallback callback);
    krel::handle2 addAgentCallEventCallback(CallEventIdCallback callback);
    // Hands the event id to every call-event callback whose handle is still held, in registration
    // order; the others are dropped from the registry.
    void raiseAgentCallEvent(std::uint32_t eventId);
    // Slots the SDK's public interface fills (single; set replaces).
    void setCallEventCallback(krel::callback<void(CallEventPointer)> callback) { _notices.callEvent = std::move(callback); }
    void setIncomingMessageCallback(krel::callback<void(MessageEventPointer)> callback) {
        _notices.incomingMessage = std::move(callback);
    }
    void setRegistrationErrorCallback(ErrorCallback callback) { _notices.registrationError = std::move(callback); }
    // Told with the account id when what an account's busy-lamp field answers may have changed.
    void setDialogInfoCallback(IdCallback callback) { _notices.dialogInfo = std::move(callback); }
    // Told with the account id when a SIP agent has taken a new account, while the handle is held
    // (entries in registration order).
    krel::handle2 addAccountNoticeCallback(IdCallback callback);

protected:
    // The outward notice slots.
    struct Notices {
        IdCallback registrationState;
        krel::callback<void(CallEventPointer)> callEvent;
        std::vector<krel::weak_ptr<CallEventIdCallback>> callEventRegistry;
        krel::callback<void(Rurezizer::EventHistory::Event::Pointer)> fileTransferEvent;
        krel::callback<void(MessageEventPointer)> incomingMessage;
        IdCallback pelsoMissedCalls;
        IdCallback pelsoClockOffset;
        MissedCallsCallback missedCalls;
        IdCallback balanceChanged;
        IdCallback voicemail;
        ErrorCallback registrationError;
        IdCallback pelsoPendingMessages;
        WebCallbackResultCallback webCallbackResult;
        krel::callback<bool(CallEventPointer, const krel::string&)> cellularDialler;
        krel::callback<void(const Rurezizer::Messaging::InboundComposingInfo&)> composing;
        IdCallback dialogInfo;
        std::vector<krel::weak_ptr<IdCallback>> accountNoticeRegistry;
    };

    Notices _notices;

private:
    krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> _prefKeySettings;
    krel::weak_ptr<Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>
        _sharedKeys;
    krel::weak_ptr<Call::Repository> _callRepository;
    bool _locationPermissionRequested = false;
    AgentMap _agents;
    krel::shared_ptr<krel::belts::stateful_producer<std::reference_wrapper<const AgentMap>>> _agentsBelt;
    Rurezizer::Context* _context;
    std::vector<krel::weak_ptr<AccountCallback>> _accountAddedListeners;
    std::vector<krel::weak_ptr<AccountCallback>> _accountRemovedListeners;
    krel::message::source _source;

    // ---- private members of the collection core, decision and constraints
    // The main thread, bound at construction.
    [[no_unique_address]] krel::sequence_checker _sequence{krel::sequence_checker::bind_now};
    std::string _sysfsNetRoot{"/sys/class/net"};
    // The tests' window on the dead-agent list and the registries.
    friend struct AgentsTestAccess;

protected:
    // The name of the Wi-Fi network in use; always empty on the desktop (a test names one).
    virtual krel::string currentWifiSsid() const;

private:
    // The flush of the messages read elsewhere: each stream marked read up to its newest time.
    void flushReadElsewhere();
    void onIncomingCall(const AgentId& id);
    void onIncomingTransfer(const AgentId& id);
    void onIncomingMessage(MessageEventPointer event);
    // The busy-lamp change and the account notice of a new SIP agent.
    void connectSipAgentNotices(AgentBase& agent);
    void raiseAccountNotice(const AgentId& accountId);
    // What the sweep and the termination check ask of an agent's relay hand-off and removal-report
    // parts, and of a push-only agent; the answers come from those parts.
    static bool pelsoDeliveryInProgress(const AgentBase& agent);
    static bool pelsoBusy(const AgentBase& agent);
    static bool removalReportRunning(const AgentBase& agent);
    static std::int32_t activeRelayCallCount(const AgentBase& pushAgent);
    // "@pelso:" + the account's "selector".
    static AgentId pushAgentIdFor(const Account& account);
    struct ReadElsewhereEntry {
        Rurezizer::EventHistory::StreamPointer stream;
        // The stream's read time to be; absent while no message was later than its read time.
        krel::optional<double> time;
    };
    std::vector<ReadElsewhereEntry> _readElsewhere;
    bool _readElsewherePosted = false;
    krel::message::source _readElsewhereSource;

    // ---- private members of agent creation, per-account queries and background registrations
    ::PreferenceKeys::Settings* accountStore() const;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* sharedKeySet() const;
    bool eulaAllowsAgents() const;
    void fileNewAgent(std::unique_ptr<AgentBase> agent);
    static void raiseAccountListeners(std::vector<krel::weak_ptr<AccountCallback>>& listeners,
                                      const Account& account);
    AgentMaker _sipAgentMaker;
    AgentMaker _xmppAgentMaker;
    PushAgentMaker _pushAgentMaker;
    krel::callback<bool(AgentBase&)> _pushAgentReadyToDie;
    // The context's and the certificate verifier's subscriptions made by contextInitialized.
    std::vector<krel::handle2> _contextSubscriptions;
    // Guards the background requests' cancel objects against a collection that is already gone.
    krel::shared_ptr<Agents*> _self = krel::make_shared<Agents*>(this);

    // ---- private members of the notice slots

    // ---- private members of routing
    // The relay feature's notice hooks on a live agent (part of connecting its notifications).
    void connectRelayNotices(AgentBase& agent);
    void onRelayIncomingCalls(const krel::string& selector);
    // Points the agent's attachment-progress, download-finished and composing notifications at the
    // messaging part (part of connecting a live agent's notifications).
    void connectRoutingNotifications(AgentBase& agent);
    AgentBase* agentByIdOrSelector(krel::string_ref idOrSelector) const;
    void changeCustomHeaders(krel::string_ref accountId, const HeaderChange& change);
    // The push-only agent of the account a selector names (made when missing); `main` gets the
    // account's own agent, null when no account matches.
    AgentBase* pushAgentForSelector(krel::string_ref selector, AgentBase*& main);
    AgentParts _agentParts;
    // The sweep of retired agents: the dead-agent list, the five-second timer that empties it and
    // ticks the agents that want it, and whether the application's termination stopped it. The
    // collection retires agents into it and asks it whether everything may end. Bodies in
    // RegistratorAgents.cpp and RegistratorAgents_Decision.cpp.
    class Sweep {
    public:
        explicit Sweep(Agents& owner) : _owner(owner) {}

        // Takes a retired agent; the sweep deletes it once it is ready to die.
        void retire(std::unique_ptr<AgentBase> agent) {
            KREL_ASSERT_SEQUENCE(_sequence);
            _dyingAgents.push_back(std::move(agent));
        }
        // Arms the sweep when it has work: a retired agent waiting to go, or an agent that wants its tick.
        void armSweepTimer();
        // From the application's termination until a respawn no sweep is armed.
        void stop();
        void resume();
        bool sweepArmed() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _armed;
        }
        void deadAgentRegStateChanged(const AgentId& id);
        void sweepDyingAgents();
        std::uint32_t countNotReadyToTerminate() const;
        bool readyToTerminate() const { return countNotReadyToTerminate() == 0; }
        const std::vector<std::unique_ptr<AgentBase>>& dyingAgents() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _dyingAgents;
        }

    private:
        friend struct AgentsTestAccess;
        bool sweepWanted() const;
        void onSweepTimer();

        [[no_unique_address]] krel::sequence_checker _sequence;
        Agents& _owner;
        bool _armed = false;
        bool _stopped = false;
        krel::message::holder _timer;
        std::vector<std::unique_ptr<AgentBase>> _dyingAgents;
    };
    Sweep _sweep{*this};

    // Background registration requests: the windows in which an account that would stay
    // unregistered registers, with their expiry and clean-up timers and the requests' completions.
    // The registration decision asks it whether a window is open. Bodies in
    // RegistratorAgents_Background.cpp.
    class BackgroundRegistrations {
    public:
        explicit BackgroundRegistrations(Agents& owner);
        ~BackgroundRegistrations();

        // The returned handle cancels the request when released.
        krel::handle2 requestBackgroundRegistration(krel::string_ref accountId,
                                                    std::int32_t secondsToStayRegistered,
                                                    std::int32_t secondsToWait,
                                                    krel::callback<void(bool)> completion);
        // Whether a background registration window is open for the account now.
        bool isBackgroundRegistrationOpen(krel::string_ref accountId) const;
        // Whether the account has a window, open or waiting for its clean-up.
        bool hasRequest(krel::string_ref accountId) const {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _records.count(std::string_view(accountId)) != 0;
        }
        void onBackgroundRegistrationStateChanged(const AgentBase& agent, State::Type state);
        void cancelBackgroundRequest(const krel::string& accountId, std::int32_t number);

    private:
        struct BackgroundRegistration;
        void backgroundExpired(const krel::string& accountId);
        void backgroundCleanup(BackgroundRegistration& record);
        void armBackgroundExpiry(BackgroundRegistration& record);
        void armBackgroundCleanup(BackgroundRegistration& record);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Agents& _owner;
        std::map<krel::string, std::unique_ptr<BackgroundRegistration>, AgentIdLess> _records;
    };
    BackgroundRegistrations _background{*this};

    // Call-through and web callback: the accounts of the pending requests and the listeners told of
    // each completed call-through. Bodies in RegistratorAgents_GsmFunctions.cpp.
    class CellularFunctions {
    public:
        explicit CellularFunctions(Agents& owner) : _owner(owner) {}

        bool requestCallThrough(krel::string_ref accountId, CallEventPointer event);
        bool requestWebCallback(krel::string_ref accountId, CallEventPointer event);
        void cancelCallThrough();
        void cancelWebCallback();
        bool isCallThroughAvailable(krel::string_ref accountId, bool networkPresent) const;
        bool isWebCallbackAvailable(krel::string_ref accountId) const;
        const krel::string& pendingCallThroughAccount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _lastCallThroughAccount;
        }
        const krel::string& pendingWebCallbackAccount() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _lastWebCallbackAccount;
        }
        void addCallThroughResultListener(const void* owner, CallThroughListener listener);
        void removeCallThroughResultListener(const void* owner);

    private:
        bool onCallThroughFinished(CallEventPointer event, bool success, const krel::string& message);
        void onWebCallbackFinished(const krel::string& accountId, bool success, const krel::string& message);

        [[no_unique_address]] krel::sequence_checker _sequence;
        Agents& _owner;
        krel::string _lastCallThroughAccount;
        krel::string _lastWebCallbackAccount;
        krel::array_map<const void*, CallThroughListener> _callThroughListeners;
    };
    CellularFunctions _cellular{*this};

    // Messaging across agents: the merged fetches of new messages, the attachment progress
    // registries and the slots the agents' attachment notifications raise, the hook on finished
    // sends, and the subscription to the event history's removals. Bodies in
    // RegistratorAgents_Routing.cpp.
    class Messaging {
    public:
        explicit Messaging(Agents& owner) : _owner(owner) {}

        // One completion with the merged result once every agent's fetch has ended; null (and the
        // completion never called) when no agent fetches. Releasing the handle cancels the fetches.
        krel::handle2 fetchNewMessages(FetchCompletion completion);
        std::size_t fetchesInProgress() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _fetches.size();
        }
        void cancelFetch(std::int32_t number);
        // Runs the release of fetch handles on a later turn, outside the agents' own callbacks.
        void releaseLater(krel::auto_ptr<krel::message> release) {
            KREL_ASSERT_SEQUENCE(_sequence);
            _routingSource.post(std::move(release));
        }
        void fetchReported(std::int32_t number, std::int32_t index,
                           const Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo& info);
        krel::handle2 addUploadProgressCallback(ProgressCallback callback);
        krel::handle2 addDownloadProgressCallback(ProgressCallback callback);
        void onComposing(const Rurezizer::Messaging::InboundComposingInfo& info);
        void onUploadProgress(const Rurezizer::Messaging::AttachmentProgressInfo& info);
        void onDownloadProgress(const Rurezizer::Messaging::AttachmentProgressInfo& info);
        void onDownloadFinished(const Rurezizer::Messaging::AttachmentInfo& info);
        void setAttachmentFinishedCallback(AttachmentCallback callback) {
            KREL_ASSERT_SEQUENCE(_sequence);
            _attachmentFinished = std::move(callback);
        }
        void setOutgoingMessageCallback(OutgoingMessageCallback callback) {
            KREL_ASSERT_SEQUENCE(_sequence);
            _outgoingMessage = std::move(callback);
        }
        // Raised when a send the transport took has ended.
        void outgoingMessageEnded(Rurezizer::Messaging::OutgoingTransport::Base& transport,
                                  MessageEventPointer event, bool success);
        // Once per collection, when there is an event history: its removals of events and attachments
        // go to the media agents of the event's account.
        void subscribeToHistory();
        bool subscribedToHistory() const noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            return _history.storage != nullptr;
        }
        // The event history to follow instead of the SDK context's (tests, a collection without context).
        void useEventHistoryStorage(Rurezizer::EventHistory::Storage* storage) noexcept {
            KREL_ASSERT_SEQUENCE(_sequence);
            _givenHistory = storage;
        }

    private:
        // The listeners on the event history, taken out when the collection goes (unless the history
        // went first: a replaced history took its listeners with it).
        struct HistorySubscription {
            Rurezizer::EventHistory::Storage* storage = nullptr;
            bool given = false;
            std::uintptr_t owner = 0;
            HistorySubscription() = default;
            HistorySubscription(const HistorySubscription&) = delete;
            HistorySubscription& operator=(const HistorySubscription&) = delete;
            ~HistorySubscription();
        };

        [[no_unique_address]] krel::sequence_checker _sequence;
        Agents& _owner;
        std::map<std::int32_t, krel::shared_ptr<FetchSharedData>> _fetches;
        std::vector<krel::weak_ptr<ProgressCallback>> _uploadProgress;
        std::vector<krel::weak_ptr<ProgressCallback>> _downloadProgress;
        AttachmentCallback _attachmentFinished;
        OutgoingMessageCallback _outgoingMessage;
        Rurezizer::EventHistory::Storage* _givenHistory = nullptr;
        HistorySubscription _history;
        // Releases agents' fetch handles outside their own callbacks.
        krel::message::source _routingSource;
    };
    Messaging _messaging{*this};

    // ---- balance checks scheduled on the collection's behalf
    krel::message::source _balanceChecks;
};

} // namespace Registrator
