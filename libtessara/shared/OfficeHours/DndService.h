// The do-not-disturb service: whether do-not-disturb is in force for an account or for the whole
// application, the check of every incoming call, and the changes of the switches and the plans.
//
// Two kinds of input decide:
//  - the immediate switches: the account's own ("immediateDnd" account property), the application's
//    (preference "immediateDnd") and the telephony server's state of BroadSoft and MetaSwitch
//    accounts;
//  - the office-hours plans (DndDataManager): the account's ("doNotDisturb" in its settings) and the
//    service-wide one (preference "doNotDisturb"), evaluated against the local wall clock. Plans are
//    a business feature: with "isBusiness" false and no switch on, they are not consulted.
// With "maxAccounts" above 1 the application-wide answers follow the application's switch alone;
// otherwise they are the default account's.
//
// Registration: the SDK module's ContextFree stage, under this interface (DndServiceImpl).
// Thread: the main thread of the core message loop; no lock. Nothing is cached per account: every
// query reads the switches and builds the merged plan again.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/Event.h"
#include "shared/OfficeHours/DndDataManager.h"

namespace Rurezizer::Dnd {

// Whose state counts. Local: the account's and the application's switches and the plans; Server:
// only the telephony server's state of the account, no plans; Either: the server's state where it is
// known, otherwise as Local. Other values give no verdict (the answers are then false).
KREL_STRING_ENUM(Filter, (Local, 0, "Local"), (Server, 1, "Server"), (Either, 2, "Either"));

// The answer of checkIncomingEvent; the values are passed on as 32-bit integers.
enum class CheckResult : std::int32_t {
    Skipped = 0,       // the plans are not in use ("isBusiness" false): accept
    Passed = 1,        // no switch and no plan blocks the event: accept
    ImmediateDnd = 2,  // do-not-disturb is in force for the application: reject
    DndRules = 3,      // the event's account blocks it, or the account is not known: reject
    GlobalDndRule = 4, // the service-wide plan blocks this caller: reject
};

// Whether the call is to be rejected.
constexpr bool blocks(CheckResult result) noexcept {
    return result == CheckResult::ImmediateDnd || result == CheckResult::DndRules ||
           result == CheckResult::GlobalDndRule;
}

// The text the SDK context logs for a result ("DND checks passed" and the others).
krel::string_ref checkResultText(CheckResult result) noexcept;

// One account of the account list with its state.
struct AccountWithDnd {
    krel::stable_array<char> accountId;
    bool dnd = false;
};

class Service : public virtual krel::service_base {
public:
    // Whether do-not-disturb blocks the incoming event at the given moment (the moment is used by the
    // plans' caller checks; the state checks use the local clock now).
    virtual CheckResult checkIncomingEvent(const DndWeekTime& moment,
                                           const EventHistory::EventPointer<EventHistory::Event>& event) = 0;

    // Whether do-not-disturb is in force, from either kind of input.
    virtual bool isDndActive(Filter filter) = 0;
    virtual bool isDndActive(const Account::AccountSelector& account, Filter filter) = 0;
    // Whether a switch (or the server's state) puts it in force; plans do not count.
    virtual bool isImmediateDndActive(Filter filter) = 0;
    virtual bool isImmediateDndActive(const Account::AccountSelector& account, Filter filter) = 0;

    // The application's switch with several accounts allowed, else the default account's.
    virtual void setImmediateDnd(bool enabled) = 0;
    // The account's switch: on its telephony server when one serves it, else its own property.
    virtual void setImmediateDnd(const Account::AccountSelector& account, bool enabled) = 0;
    // Sets the switch to the opposite of the current state (plans included) and returns the new value.
    virtual bool toggleImmediateDnd() = 0;
    virtual bool toggleImmediateDnd(const Account::AccountSelector& account) = 0;

    // Every account of the account service's list for account filter 1, in its order, with its state.
    virtual krel::array<AccountWithDnd> getAccountsWithDnd(Filter filter) = 0;

    // ---- streams of the answers above
    // Each call builds a new chain over the inputs' own streams (the switches, the servers' states,
    // the preferences "immediateDnd", "isBusiness" and "maxAccounts", the plans) and applies the same
    // rules whenever one of them changes. The plan verdict is also taken again every 5 seconds
    // against the local wall clock, on one timer of the service that starts with the first plan
    // stream subscribed and ticks on the default message loop. A stream that includes the plan
    // verdict gives nothing before start-up (no service-wide plan yet).
    // Subscribing delivers the first value at once when every input has one; releasing the handle
    // ends the chain.
    virtual krel::belts::belt<bool> isDndActiveOnBelt(Filter filter) = 0;
    // Passes equal successive values on.
    virtual krel::belts::belt<bool> isDndActiveOnBelt(const Account::AccountSelector& account, Filter filter) = 0;
    virtual krel::belts::belt<bool> isImmediateDndActiveOnBelt(Filter filter) = 0;
    // Only changes.
    virtual krel::belts::belt<bool> isImmediateDndActiveOnBelt(const Account::AccountSelector& account,
                                                               Filter filter) = 0;
    // A new array (list order) on every change of the list or of any account's state, once every
    // account of the list has a state. An empty list gives no array: consumers keep the last one,
    // unlike getAccountsWithDnd, which answers an empty array.
    virtual krel::belts::belt<krel::array<AccountWithDnd>> getAccountsWithDndOnBelt(Filter filter) = 0;
    // The account's plan and each later one; no value while the account has none or is not known.
    virtual krel::belts::belt<krel::optional<krel::xml::tree>>
    getAccountDnDPlanOnBelt(const Account::AccountSelector& account) const = 0;

    // The service-wide plan, owned by the service and refilled in place; null before start-up.
    virtual DndDataManager* getDndDataManager() = 0;
    // Its pointer at once (nothing before start-up) and again whenever the plan is refilled.
    virtual krel::belts::belt<DndDataManager*> getDndDataManagerOnBelt() = 0;
    // The preference "doNotDisturb" as a new tree (empty without preference keys), and its stream.
    virtual krel::xml::tree getGlobalDndPlan() = 0;
    virtual krel::belts::belt<krel::xml::tree> getGlobalDndPlanOnBelt() = 0;
    // Stores the service-wide plan. Raises krel::general_exception "Invalid DND plan", changing
    // nothing, when the root is not named exactly "doNotDisturb".
    virtual void setGlobalDndPlan(const krel::xml::tree& plan) = 0;
    // The account's plan: nothing for an unknown account; an empty tree when it has none.
    virtual krel::optional<krel::xml::tree> getAccountDnDPlan(const Account::AccountSelector& account) = 0;
    // Stores the account's plan (written by the user interface, priority 40): replaces an earlier
    // plan of that or a lower priority. "Invalid DND plan" as above; nothing for an unknown account.
    virtual void setAccountDnDPlan(const Account::AccountSelector& account, const krel::xml::tree& plan) = 0;
};

} // namespace Rurezizer::Dnd
