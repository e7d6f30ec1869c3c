// The facade's registration area: the stored accounts (saved, validated, ordered, enabled, deleted,
// the default account and the busy-lamp entries inside an account), and the live state of the
// registration agents and the per-account services (registration state, balance, busy lamps,
// voicemail, do-not-disturb, call-through, call rates, SIP subscriptions, extra SIP headers).
//
// A thin forwarder: it keeps no copy of SDK data and looks its targets up at every call. Indexes are
// positions in the stored account order. After the SDK context stopped, and for an index outside
// 0..count-1 or an id without an account or agent, every operation changes nothing and answers the
// neutral value (false, empty, null, zero, -1 for an index, the state None); nothing raises for them.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_string.h"

#include "shared/Account/AccountKind.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Mergeable/Validators.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/Registrator/MessageWaiting.h"

#include <cstdint>
#include <memory>
#include <utility>

// Declared alone: their headers reach the media layer's, which the layers above the SDK do not see.
namespace Registrator::State {
enum class Type : std::int32_t; // Registrator/AgentState.h
}

namespace Rate {
struct Record;
}

namespace Rurezizer {

namespace Subscription {
struct Request; // Subscription/SubscriptionManagerTypes.h
class State;
}

// An account as stored: the settings store's tree of one account.
using AccountTree = Mergeable::MergedTree;
using AccountKind = Account::Kind;
// What validateAccount writes: the failing validator's type, code, field and message.
using AccountValidationError = Mergeable::Validator::Error;
using AccountValidatorList = krel::array<Mergeable::Validator::Rule>;

class Instance::Registration {
public:
    using BlfStatus = BusyLampField::QueryResult;
    using RateCallback = krel::callback<void(const Rate::Record&)>;

    virtual ~Registration();

    // ---- stored accounts
    // Completes the tree, stores it (adding it or replacing the account of its id), applies the
    // default-account rules, has the agents follow and announces the change. Returns the account's id
    // (an empty tree gets a generated one); empty when there is no store.
    virtual krel::string saveAccount(AccountTree& account) = 0;
    // The same, then every other account is removed (except those that must finish their setup).
    virtual krel::string saveOnlyAccount(AccountTree& account) = 0;
    // Runs the kind's validators in order; the first failure fills `error` (when given) and gives false.
    virtual bool validateAccount(const AccountTree& account, AccountValidationError* error = nullptr) = 0;
    // Rebuilds the validator list of every stored account's kind.
    virtual void refreshAccountValidators() = 0;
    // Merges every child of the kind's default template into the tree; false when nothing to merge from.
    virtual bool applyAccountDefaults(AccountTree& account) = 0;
    // Completes the tree as a save would before storing it.
    virtual void prepareAccount(AccountTree& account) = 0;
    // The kind's defaults; null without a context. Valid until the kind is customised.
    virtual const AccountTree* defaultAccountTemplate(AccountKind kind) = 0;
    // The kind's field filter; null without a context.
    virtual const Mergeable::Filter::Base* accountFieldFilter(AccountKind kind) = 0;
    // Installs a kind's template, added validators (taken, leaving the list empty) and filter.
    virtual void customizeAccountKind(AccountKind kind, const AccountTree& accountTemplate,
                                      AccountValidatorList& validators, const Mergeable::Filter::Base& filter) = 0;

    // ---- agents
    // Agents follow the stored accounts: new ones get an agent, changed ones are updated, removed or
    // disabled ones retire.
    virtual void updateRegistrations() = 0;

    // ---- busy-lamp entries inside an account
    // The contact (source type, id) now asks for the URI on this account only: its reference leaves
    // every other account's entry of the URI (an entry left without references goes).
    virtual void addBlfEntry(krel::string_ref uri, krel::string_ref accountId, krel::string_ref sourceType,
                             krel::string_ref sourceId) = 0;
    virtual void removeBlfEntry(krel::string_ref uri, krel::string_ref accountId, krel::string_ref sourceType,
                                krel::string_ref sourceId) = 0;
    // The lamp of the entity as the account's agent knows it; Unknown with no text without one.
    virtual BlfStatus getBlfState(krel::string_ref accountId, krel::string_ref entityUri) = 0;
    // (URI, account id) over every agent, sorted, each once.
    virtual krel::array<std::pair<krel::string, krel::string>> getAllBlfEntries() = 0;
    // The monitored URIs of the account of that agent.
    virtual krel::array<krel::string> getBlfEntries(krel::string_ref accountId) = 0;

    // ---- SIP subscriptions, held until removed or the facade goes
    // The new subscription's id; none when it could not be added.
    virtual krel::optional<krel::string> addSubscription(const Subscription::Request& request) = 0;
    virtual void removeSubscription(krel::string_ref subscriptionId) = 0;
    // The ids of the account's subscriptions, in the order they were added.
    virtual krel::array<krel::string> getSubscriptionIds(krel::string_ref accountId) = 0;

    // ---- relay identities (empty while no account uses the relay in this build)
    virtual krel::array<krel::string> getRelayRegistrationPayloads() = 0;
    virtual krel::array<krel::string> getRelayAccountHashes() = 0;

    // ---- reading the stored accounts
    // -1 when no account has the id.
    virtual std::int32_t getAccountIndex(krel::string_ref accountId) = 0;
    virtual std::int32_t getAccountCount() = 0;
    virtual krel::string getAccountId(std::int32_t index) = 0;
    virtual krel::array<std::int32_t> getEnabledAccountIndexes() = 0;
    virtual krel::array<std::int32_t> getDisabledAccountIndexes() = 0;
    virtual bool isAccountEnabled(std::int32_t index) = 0;
    // The stored tree, owned by the store: use it within the current piece of main-thread work.
    virtual const AccountTree* getAccount(std::int32_t index) = 0;
    // Removes the account (one that must finish its setup stays) and announces the change.
    virtual void deleteAccount(krel::string_ref accountId) = 0;

    // ---- extra SIP headers of the account's messages; an empty response class addresses requests
    virtual void addCustomHeader(krel::string_ref accountId, krel::string_ref method, krel::string_ref responseClass,
                                 krel::string_ref name, krel::string_ref value) = 0;
    virtual void removeCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                    krel::string_ref responseClass, krel::string_ref name) = 0;

    // ---- live state of one account
    virtual Registrator::State::Type getRegistrationState(krel::string_ref accountId) = 0;
    virtual Balance::Record getBalance(krel::string_ref accountId) = 0;
    virtual void refreshBalance(krel::string_ref accountId) = 0;
    // The rate lookup of a call to the number; releasing the handle cancels it. An empty handle (the
    // callback dropped uncalled) when no lookup could start.
    virtual krel::handle2 checkCallRate(krel::string_ref accountId, krel::string_ref number,
                                        RateCallback callback) = 0;
    virtual bool isDndActive(krel::string_ref accountId) = 0;
    virtual void setDndActive(krel::string_ref accountId, bool active) = 0;

    // ---- the default account
    // None when "active" is empty or names no stored account.
    virtual krel::optional<krel::string> getDefaultAccountId() = 0;
    // None clears it; an id of no stored account changes nothing.
    virtual void setDefaultAccountId(const krel::optional<krel::string>& accountId) = 0;
    // `to` counts after the account was taken out; both within 0..count-1.
    virtual void moveAccount(std::int32_t from, std::int32_t to) = 0;

    // ---- services of one account
    // The message summary while "vmcheck" is on; the empty record otherwise.
    virtual Registrator::MessageSummary getVoicemail(krel::string_ref accountId) = 0;
    virtual bool isMessagingAvailable(krel::string_ref accountId) = 0;
    virtual bool hasUsableVideoCodec(krel::string_ref accountId) = 0;
    virtual bool isCallThroughUsable(krel::string_ref accountId) = 0;
    virtual bool supportsCallThrough(const AccountTree& account) = 0;
    virtual bool hasCallThrough(krel::string_ref accountId) = 0;
};

} // namespace Rurezizer
