// The registration agent service: how the rest of the SDK and the application's screens watch the
// accounts that the registration agents hold and the registration state of every account, and hear
// the notices the agents raise (registration states, voicemail, balance, relay missed calls and
// pending messages, missed calls, call events).
//
// The service keeps no pointer to an agents collection: every operation reads the collection of the
// current SDK context. Without a context, a collection or an agent for the account, look-ups answer
// "none" (an empty optional, null, an account left out, an empty state) and nothing is reported.
//
// Borrowed results: the account references of the look-ups and belts belong to the agents and stay
// valid on the main thread until the agents report the account updated or removed, or the SDK
// context goes; the messaging transport lives as long as the agent.
//
// Thread: the main thread; no lock. Belts deliver synchronously on it.
#pragma once

#include <cstdint>
#include <functional>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/Event.h"
#include "shared/Messaging/MessagingTransports.h"
#include "shared/Provisioning/ProvisioningResult.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AgentState.h"

namespace Registrator {

// The default account, or an account id as owned or as shared text.
using AccountSelector = Rurezizer::Account::AccountSelector;

// An account that the agents hold, borrowed.
using AccountRef = std::reference_wrapper<const Account>;

// One account's registration state as the states belt carries it. `state` is empty when there is no
// SDK context, no agents collection or no agent for the account.
struct AccountRegistrationState {
    krel::stable_array<char> accountId;
    krel::optional<State::Type> state;

    // Ids byte for byte; states both empty or both present and equal.
    friend bool operator==(const AccountRegistrationState& a, const AccountRegistrationState& b) noexcept {
        if (a.accountId.view() != b.accountId.view())
            return false;
        if (a.state.has_value() != b.state.has_value())
            return false;
        return !a.state.has_value() || *a.state == *b.state;
    }
};

class RegistratorAgentService : public virtual krel::service_base {
public:
    using RegistrationStateCallback = krel::callback<void(const krel::array<char>&, State::Type)>;
    // The text is the account id; for the two relay callbacks, the account's "selector" value.
    using AccountCallback = krel::callback<void(const krel::array<char>&)>;
    using CallEventPointer = Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>;
    using MissedCallsCallback = krel::callback<void(const krel::array<char>&, const krel::array<CallEventPointer>&)>;
    // The id of a history event of a call that an agent brought in.
    using CallEventCallback = krel::callback<void(std::uint32_t eventId)>;
    using ProvisioningCompletion = krel::callback<void(Rurezizer::Provisioning::Result)>;

    // ---- accounts
    // The agents' account for the selector; none without id, context, collection or agent.
    virtual krel::optional<AccountRef> getRegistratorAccount(const AccountSelector& selector) = 0;
    // The account for the selector's id (following the default account when the selector names it),
    // from the service's own account map. Emits nothing until the agents have reported an account
    // and the id is known, then on every change of either, equal values included.
    virtual krel::belts::belt<krel::optional<AccountRef>> getRegistratorAccountOnBelt(
        const AccountSelector& selector) const = 0;
    // The accounts of the account service's id list for the filter, in its order; ids without an
    // agent are left out.
    virtual krel::array<AccountRef> getRegistratorAccounts(Rurezizer::Account::AccountFilter filter) = 0;
    // The same as a belt over the account map; emission rules as for getRegistratorAccountOnBelt.
    virtual krel::belts::belt<krel::array<AccountRef>> getRegistratorAccountsOnBelt(
        Rurezizer::Account::AccountFilter filter) const = 0;

    // ---- external provisioning
    // Starts the account's external provisioning: true when it was started, after which the
    // completion is called once with its result; false (completion dropped uncalled) when it could
    // not be started.
    virtual bool startExternalProvisioning(krel::string_ref accountId, ProvisioningCompletion completion) = 0;

    // ---- registration states
    // Called with the account id and its new state after the states belt has taken the change.
    [[nodiscard]] virtual krel::handle2 addRegistrationStateCallback(RegistrationStateCallback callback) = 0;
    // One entry per enabled account, in the account service's order; never the same array twice in a
    // row. A subscriber gets the current array at once when there is one.
    virtual krel::belts::belt<krel::array<AccountRegistrationState>> getAccountRegistrationStatesOnBelt() = 0;
    // The default account's entry of the states array (empty when it has none), whenever it changes.
    virtual krel::belts::belt<krel::optional<AccountRegistrationState>>
    getDefaultAccountRegistrationStateOnBelt() const = 0;

    // ---- notices: each registration lasts as long as its handle; callbacks run in registration order
    [[nodiscard]] virtual krel::handle2 addVoicemailCallback(AccountCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addBalanceChangedCallback(AccountCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addPelsoMissedCallsCallback(AccountCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addPelsoPendingMessagesCallback(AccountCallback callback) = 0;
    [[nodiscard]] virtual krel::handle2 addMissedCallsCallback(MissedCallsCallback callback) = 0;
    // Registers with the current SDK context's agents collection, and ends with it; an empty handle
    // when there is no collection.
    [[nodiscard]] virtual krel::handle2 addAgentCallEventCallback(CallEventCallback callback) = 0;

    // ---- messaging
    // The account's agent's outgoing messaging transport, borrowed; null without one.
    virtual Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport(
        const AccountSelector& selector) = 0;
};

} // namespace Registrator
