// The busy-lamp field of a SIP agent: per account, the dialog state of every monitored extension as
// the dialog-info NOTIFY bodies (RFC 4235) report it, answered as a lamp state with an optional
// call-pickup code, and a coalesced change callback for the agents collection.
//
// The feature sends no SUBSCRIBE itself: it owns one dialog-subscription agent (a list subscription
// when the account names "blfMonitoredListUri", else one subscription per monitored entry) and hears
// from it through a bridge. It follows the agent base's account, network and registration-state
// changes through the base's listener lists (keyed by its own address, removed by its destructor).
// Records survive a loss of network or registration for 5 s, so that a short outage does not blank
// every lamp; after that they are erased.
//
// Bodies come from the network: an oversized body, a body that is not XML or a report with too many
// dialogs is logged as an error and changes nothing; the number of entities kept is bounded as well.
//
// Thread: the main thread (the core message loop); no lock. Posted messages (the erase timer and the
// change notice) are cancelled by the destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorDialogSubscriptionAgent.h"

namespace Registrator {

// The full entity URI of a monitored entry or a queried number: its own scheme, else "sips" over
// "tls" (the outbound proxy's transport when that is enabled) and "sip" otherwise; then the part
// after the scheme when it holds an "@", else the text, "@" and the account's host.
krel::string fullEntityUri(krel::string_ref entry, const Account& account);
// Whether two entity URIs name one entity: the parts after the first ":" share a prefix that holds
// an "@", or the first part is a prefix of the second. Both must hold a ":".
bool entityUrisMatch(std::string_view a, std::string_view b) noexcept;
// The account document's monitored entries: the text of the `uri` child of each `blf` child, in
// document order, empty texts skipped.
std::vector<krel::stable_array<char>> monitoredEntries(const Account& account);

class AgentWithDialogInfo {
    // Debug builds: the thread that first calls an entry point owns the feature.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    using EntityErrorCode = DialogSubscriptionAgent::EntityErrorCode;
    using Dialog = Rurezizer::BusyLampField::Dialog;
    using DialogInfo = Rurezizer::BusyLampField::DialogInfo;
    using QueryResult = Rurezizer::BusyLampField::QueryResult;

    struct EntityRecord {
        krel::stable_array<char> entityUri;
        std::int32_t version = 0;
        EntityErrorCode errorCode = EntityErrorCode::NoError();
        std::vector<Dialog> dialogs;
    };

    // What the feature takes from the rest of the SDK; `fromSdk` reaches the registered services and
    // answers neutrally without them (no rewriting rules, no remote accounts, default preferences).
    struct Services {
        // The "blfRewriting" property of the account (an optional XML tree) and its changes.
        std::function<krel::belts::belt<Rurezizer::Account::TypeErasedProp>(krel::string_ref accountId)>
            rewritingRules;
        // Whether the BroadSoft remote-account service manages the account.
        std::function<bool(krel::string_ref accountId)> isRemoteAccount;
        std::function<NumberRewriting::Context(krel::string_ref accountId)> rewritingContext;
        // The text of "maxActiveSipSubscribeTransactions" and the value of "enableBlfLogging".
        std::function<krel::string()> maxActiveSubscribeTransactions;
        std::function<bool()> blfLogging;
        // A list agent for a non-empty list URI, else a per-entry agent.
        std::function<std::unique_ptr<DialogSubscriptionAgent>(
            const krel::string& listUri, std::unique_ptr<DialogSubscriptionAgent::AgentBridge>)>
            makeSubscriptionAgent;

        static Services fromSdk();
    };

    // The change notifier: any number of notifications before the loop delivers the posted message
    // call the callback once. Changes made while no callback is installed are not reported later.
    class SmarterDialogInfoCallback {
    public:
        SmarterDialogInfoCallback() = default;
        ~SmarterDialogInfoCallback();
        SmarterDialogInfoCallback(const SmarterDialogInfoCallback&) = delete;
        SmarterDialogInfoCallback& operator=(const SmarterDialogInfoCallback&) = delete;

        // A non-empty callback replaces the installed one; an empty one clears it and withdraws
        // what was posted.
        void set(krel::callback<void()> callback);
        void notify();

    private:
        void prepare();
        void fire();

        krel::callback<void()> _callback;
        krel::message::holder _message;
    };

    // The most entities and waiting entries kept: a notifier naming ever new entities must not grow
    // the cache without end.
    static constexpr std::size_t maxRecords = 1024;

    // The agent base outlives the feature.
    explicit AgentWithDialogInfo(AgentBase& agent, Services services = Services::fromSdk());
    virtual ~AgentWithDialogInfo();
    AgentWithDialogInfo(const AgentWithDialogInfo&) = delete;
    AgentWithDialogInfo& operator=(const AgentWithDialogInfo&) = delete;

    // The concrete agent's SIP user agent, or null.
    virtual Diriziv::UserAgent<Diriziv::Sip>* diriziv() const = 0;

    // The lamp of a number or URI.
    QueryResult get(krel::array_const_ref<char> entity) const;

    SmarterDialogInfoCallback& changeNotifier() noexcept { return _notifier; }
    void subscribeForDialogEvents();
    void heartBeatDialogEvents();
    // Whether the heartbeat has a subscription to look after (a list URI or a monitored entry).
    bool wantsHeartbeat() const;
    void resetDialogEvents(DialogSubscriptionAgent::ResetType type);
    // The concrete agent is about to free the user agent that carries the subscriptions, without a
    // word to the notifier.
    void dropDialogSubscriptionsSilently();

    // ---- what the subscription agent reports (through the bridge)
    void onDialogNotify(krel::auto_ptr<krel::xml::tree> contentType, krel::string body);
    void processDialogInfo(const krel::xml::tree& document);
    void handleIncomingDialogInfo(const DialogInfo& info);
    void onEntityError(krel::string_ref entity, EntityErrorCode code);

    // ---- lifecycle steps (public for the concrete agent and the tests)
    void updateSubscriptionAgent(const krel::string& listUri);
    void updateMonitoredEntities(const Account& account);
    void eraseEntitiesNotInSet(const std::vector<krel::stable_array<char>>& entries, const Account& account);
    void eraseRecords();

    const std::vector<EntityRecord>& records() const noexcept { return _records; }
    const std::vector<krel::stable_array<char>>& waiting() const noexcept { return _waiting; }
    bool globalError() const noexcept { return _globalError; }
    DialogSubscriptionAgent* subscriptionAgent() const noexcept { return _subscriptionAgent.get(); }

private:
    class Bridge;

    void onAccountChanged(const Account* previous, const Account& next);
    void onNetworkChanged(Rurezizer::Network::Type type);
    void onRegistrationStateChanged(State::Type state);
    void armErase();
    void rearmErase();
    void prepareErase();
    EntityRecord& findOrCreateRecord(std::string_view uri);
    const EntityRecord* findRecord(std::string_view uri) const;
    void removeWaitingMatching(std::string_view uri);
    static void dropTerminated(std::vector<Dialog>& dialogs);
    krel::stable_array<char> pickupCode(const EntityRecord& record, const Dialog& ringing) const;
    void loadRewriter(const Rurezizer::Account::TypeErasedProp& value);

    AgentBase& _agent;
    Services _services;
    SmarterDialogInfoCallback _notifier;
    bool _globalError = false;
    std::vector<EntityRecord> _records;
    std::vector<krel::stable_array<char>> _waiting;
    krel::message::holder _eraseMessage;
    std::unique_ptr<DialogSubscriptionAgent> _subscriptionAgent;
    NumberRewriting::Rewriter _rewriter;
    krel::handle2 _rewritingSubscription;
};

} // namespace Registrator
