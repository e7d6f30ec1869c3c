/*
 * Combines do-not-disturb switches, telephony server states and office-hours plans into one
 * answer, both as direct calls and as streams. A verdict is an optional bool: the immediate inputs
 * are asked first, and only when they give no value does the merged plan decide. Both forms use
 * the same two evaluate functions, so a rule changed there changes in both. The service must have
 * its dependencies before services_started, which creates the service-wide plan that the plan
 * streams wait for. Setters write to preferences, a telephony server or a copy of the account
 * settings, and the verdicts read the result back from there.
 */
#include "shared/OfficeHours/Impl/DndServiceImpl.h"

#include "krel_belt_operators.h"
#include "krel_duration.h"
#include "krel_exception.h"
#include "krel_message.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Mergeable/MergedTree.h"

#include <utility>

namespace Rurezizer::Dnd {

namespace {

// Serves as the node name inside an account's settings and as the required root name of a plan.
// Lookup and removal go by this name, so a plan stored under another one would be neither found
// nor replaced.
constexpr char planName[] = "doNotDisturb";
// Must stay the same text as in SwitchProp below: the direct read and the write use this constant,
// the stream uses SwitchProp.
constexpr char immediateDndName[] = "immediateDnd";

// The immediate verdict: a = BroadSoft state, b = MetaSwitch state, c = the account's switch, d = the
// application's switch, e = "isBusiness". With a switch on, do-not-disturb is on; with none, business
// mode leaves the decision to the plans (no verdict) and otherwise it is off.
krel::optional<bool> evaluateImmediateDnd(const krel::optional<bool>& a, const krel::optional<bool>& b,
                                          bool c, bool d, bool e, Filter filter) {
    // Absent means no verdict, which differs from false: false ends the question, absent hands it
    // to the plans.
    krel::optional<bool> local;
    if (c || d)
        local = true;
    else if (!e)
        local = false;
    // BroadSoft wins whenever it has a state, even an off state: a = false with b = true gives
    // false. MetaSwitch counts only while a is absent.
    const krel::optional<bool> server = a ? a : b;
    switch (filter.value()) {
    case 0:
        return local;
    case 1:
        return server;
    case 2:
        // A known server state overrides the local switches in both directions. With a = false and
        // c = true the result is false, and because that is a verdict the plans are not asked
        // either.
        return server ? server : local;
    default:
        return krel::optional<bool>();
    }
}

// The plan verdict: true when the merged plan (the account's entries, then the service-wide ones)
// blocks everybody now; never false, so that a plan cannot switch off what another input decided.
krel::optional<bool> evaluateDndPlan(const krel::optional<krel::xml::tree>& accountPlan,
                                     const DndDataManager* globalPlan, Filter filter) {
    // Plans count for Local and Either only. For Server the missing verdict ends as false in the
    // callers' value_or.
    if (filter.value() != 0 && filter.value() != 2)
        return krel::optional<bool>();
    // The account's entries must go in before the service-wide ones, because isDndActive stops at
    // the first enabled entry that covers the moment. If the account lists one contact for 09:00
    // to 17:00 and the service-wide plan blocks everybody then, the result at noon is no verdict;
    // the other order would give true.
    DndDataManager merged;
    if (accountPlan) {
        DndDataManager account;
        account.fromXml(*accountPlan);
        merged.appendEntries(account);
    }
    if (globalPlan != nullptr)
        merged.appendEntries(*globalPlan);
    const DndWeekTime now = DndWeekTime::fromTime(krel::time::local_now_seconds_since_2001().value);
    if (merged.isDndActive(now))
        return true;
    return krel::optional<bool>();
}

bool isPlanDocument(const krel::xml::tree& plan) noexcept {
    return plan.name.view() == krel::string_ref(planName);
}

// Takes the location from the caller, so that the exception points at the setter that was given
// the plan. Setters call it before they touch anything.
void requirePlanDocument(const krel::xml::tree& plan, const krel::location& where) {
    krel::throw_general_exception_if(!isPlanDocument(plan), "Invalid DND plan", where);
}

// Holds a marker and not an id, so which account it means is left to the services that receive it.
const Account::AccountSelector defaultAccount{Account::DefaultAccountMarker{}};

using PlanProp = Account::Prop<"doNotDisturb", krel::xml::tree, Account::PropType::Xml>;
using SwitchProp = Account::Prop<"immediateDnd", bool, Account::PropType::Bool>;

// Bounds how late a stream notices the clock: a window that opens at 22:00 shows up by about
// 22:00:05. A smaller value means that each subscribed plan stream reads and merges its plans more
// often.
constexpr std::int64_t planTickSeconds = 5;

// What a stream reads when the service behind one of its inputs is gone: the value that input has
// for an account it does not know.
template <class T> krel::belts::belt<T> unknownInput(T value = T()) {
    // Gives one value instead of an empty stream, because combine_latest emits nothing until each
    // input has delivered. An empty input would silence the whole chain.
    return krel::belts::just(std::move(value));
}


} // namespace

krel::string_ref checkResultText(CheckResult result) noexcept {
    switch (result) {
    case CheckResult::Skipped:
        return "DND checks skipped";
    case CheckResult::Passed:
        return "DND checks passed";
    case CheckResult::ImmediateDnd:
        return "Immediate DND applies";
    case CheckResult::DndRules:
        return "DND rules apply";
    case CheckResult::GlobalDndRule:
        return "global DND Rule applies";
    }
    // Reached only for a number outside the enumeration, which is possible because results travel
    // as plain integers. The switch has no default, so a compiler can warn when a new result lacks
    // a text.
    return "";
}

// Nothing ticks until a plan stream is subscribed; the shared subscription then lives with the service.
ServiceImpl::ServiceImpl()
    : _tick(krel::belts::share(krel::belts::interval<std::int32_t>(
          krel::time::duration::from_seconds(planTickSeconds), krel::shared_ptr<krel::message::dispatcher>()))) {}

ServiceImpl::~ServiceImpl() = default;

// The instance has to be created as a shared pointer: getAccountsWithDndOnBelt calls
// weak_from_this, which needs shared ownership.
void ServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ServiceImpl, Service>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ServiceImpl>()); }));
}

// The methods below lock these references at each use and test for null, so a service that is gone
// counts as an input without a state and not as an error.
void ServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _preferences = resolver->resolve<PreferenceKeys::LibtessaraPrefKeyService>();
    _accounts = resolver->resolve<Account::AccountService>();
    _broadSoft = resolver->resolve<BroadSoft::BroadSoftRemoteAccountService>();
    _metaSwitch = resolver->resolve<MetaSwitch::MetaSwitchRemoteAccountService>();
}

void ServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The plan has to exist before the subscription below. A document delivered while subscribing
    // would otherwise reach onGlobalDndPlanChanged without a plan and be dropped there.
    _globalPlan = krel::auto_ptr<DndDataManager>(new DndDataManager());
    _planProducer.next(_globalPlan.get());
    // The callback holds a plain this, so the subscription must not outlive the service; handing
    // it to add ties it to the service.
    if (auto preferences = _preferences.lock())
        add(preferences->getDoNotDisturbOnBelt().subscribe(
            [this](const krel::xml::tree& document) { onGlobalDndPlanChanged(document); }));
}

void ServiceImpl::onGlobalDndPlanChanged(const krel::xml::tree& document) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_globalPlan)
        return;
    // Refills the existing object and does not replace it, so pointers given out by
    // getDndDataManager stay valid and show the new content.
    _globalPlan->fromXml(document);
    // Sends the same pointer again purely as a signal that the content changed. A filter for equal
    // values on this stream would swallow every refill.
    _planProducer.next(_globalPlan.get());
}

// --- verdicts ---

bool ServiceImpl::isImmediateDndActiveLocal(const Account::AccountSelector& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return false;
    // An account without the property counts as switched off.
    return Account::boolProp(accounts->getTypeErasedProp(immediateDndName, Account::PropType::Bool, account))
        .value_or(false);
}

// Collects the five inputs that getImmediateDndOnBelt combines as streams. An input added to one
// has to be added to the other, or direct answers and streams drift apart.
krel::optional<bool> ServiceImpl::getImmediateDnd(const Account::AccountSelector& account, Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::optional<bool> broadSoft;
    if (auto service = _broadSoft.lock())
        broadSoft = service->getDND(account);
    krel::optional<bool> metaSwitch;
    if (auto service = _metaSwitch.lock())
        metaSwitch = service->getDND(account);
    const bool accountSwitch = isImmediateDndActiveLocal(account);
    auto preferences = _preferences.lock();
    // Without preference keys both flags are false. With no account switch on, the local verdict
    // is then a definite false and not an absent one, so the plans are not consulted.
    const bool applicationSwitch = preferences != nullptr && preferences->isImmediateDndEnabled();
    const bool business = preferences != nullptr && preferences->isBusiness();
    return evaluateImmediateDnd(broadSoft, metaSwitch, accountSwitch, applicationSwitch, business, filter);
}

bool ServiceImpl::isDndActive(const Account::AccountSelector& account, Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The condition tests whether there is a verdict, not whether it is true. A verdict of false
    // returns here and leaves the plans unread.
    if (const krel::optional<bool> immediate = getImmediateDnd(account, filter))
        return *immediate;
    return evaluateDndPlan(getAccountDnDPlan(account), getDndDataManager(), filter).value_or(false);
}

bool ServiceImpl::isImmediateDndActive(const Account::AccountSelector& account, Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // No verdict, as in business mode with no switch on, counts as off here, since plans have no
    // part in this answer.
    return getImmediateDnd(account, filter).value_or(false);
}

bool ServiceImpl::isDndActive(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // With more than one account allowed the filter has no influence: even Server is answered from
    // the application's switch.
    auto preferences = _preferences.lock();
    // Without preference keys the application counts as a single-account one.
    if (preferences != nullptr && preferences->getMaxAccounts() > 1)
        return preferences->isImmediateDndEnabled();
    return isDndActive(defaultAccount, filter);
}

bool ServiceImpl::isImmediateDndActive(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto preferences = _preferences.lock();
    if (preferences != nullptr && preferences->getMaxAccounts() > 1)
        return preferences->isImmediateDndEnabled();
    return isImmediateDndActive(defaultAccount, filter);
}

krel::array<AccountWithDnd> ServiceImpl::getAccountsWithDnd(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::array<krel::stable_array<char>> ids;
    // When the account service is gone the ids stay empty and the answer is an empty array.
    if (auto accounts = _accounts.lock())
        ids = accounts->getAccountIds(1);
    krel::array<AccountWithDnd> out;
    out.reserve(ids.size());
    for (const krel::stable_array<char>& id : ids)
        out.push_back(AccountWithDnd{
            id,
            isDndActive(Account::AccountSelector(std::in_place_type<krel::stable_array<char>>, id), filter)});
    return out;
}

// --- streams ---

krel::belts::belt<krel::optional<krel::xml::tree>>
ServiceImpl::getAccountDnDPlanOnBelt(const Account::AccountSelector& account) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return unknownInput<krel::optional<krel::xml::tree>>();
    return accounts->getTypeErasedPropOnBelt(PlanProp::name(), PlanProp::kind, account)
        .map([](const Account::TypeErasedProp& erased) { return Account::detail::typedProp<PlanProp>(erased).value; });
}

krel::belts::belt<bool> ServiceImpl::isImmediateDndActiveLocalOnBelt(const Account::AccountSelector& account) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return unknownInput<bool>(false);
    // Turns an absent property into false, as the direct read does, so that the combination below
    // gets a plain bool.
    return accounts->getTypeErasedPropOnBelt(SwitchProp::name(), SwitchProp::kind, account)
        .map([](const Account::TypeErasedProp& erased) {
            return Account::detail::typedProp<SwitchProp>(erased).value.value_or(false);
        });
}

// The tick's value does not matter: each tick only makes the plans be read against the clock again,
// and the start value gives the first verdict without waiting for a tick.
krel::belts::belt<krel::optional<bool>> ServiceImpl::getDndPlanOnBelt(const Account::AccountSelector& account,
                                                                      Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A new account plan, a refilled service-wide plan or a tick each runs the evaluation again.
    // Inside or outside a window most ticks repeat the last verdict, and distinct_until_changed
    // stops those, so subscribers hear only of changes.
    return krel::belts::combine_latest(getAccountDnDPlanOnBelt(account), getDndDataManagerOnBelt(),
                                       _tick.start_with(0),
                                       [filter](const krel::optional<krel::xml::tree>& accountPlan,
                                                DndDataManager* const& globalPlan, const std::int32_t&) {
                                           // The service-wide plan is read through its pointer at
                                           // this moment, so a run started by a tick also sees its
                                           // current content.
                                           return evaluateDndPlan(accountPlan, globalPlan, filter);
                                       })
        .distinct_until_changed();
}

krel::belts::belt<krel::optional<bool>> ServiceImpl::getImmediateDndOnBelt(const Account::AccountSelector& account,
                                                                           Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // These strong references end with this call. A service already gone is replaced by its
    // unknown value for the whole life of the chain; one that appears later is not picked up.
    auto broadSoft = _broadSoft.lock();
    auto metaSwitch = _metaSwitch.lock();
    auto preferences = _preferences.lock();
    return krel::belts::combine_latest(
               broadSoft ? broadSoft->getDNDOnBelt(account) : unknownInput<krel::optional<bool>>(),
               metaSwitch ? metaSwitch->getDNDOnBelt(account) : unknownInput<krel::optional<bool>>(),
               isImmediateDndActiveLocalOnBelt(account),
               preferences ? preferences->isImmediateDndEnabledOnBelt() : unknownInput<bool>(false),
               preferences ? preferences->isBusinessOnBelt() : unknownInput<bool>(false),
               [filter](const krel::optional<bool>& a, const krel::optional<bool>& b, const bool& c, const bool& d,
                        const bool& e) { return evaluateImmediateDnd(a, b, c, d, e, filter); })
        .distinct_until_changed();
}

krel::belts::belt<bool> ServiceImpl::isDndActiveOnBelt(const Account::AccountSelector& account, Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Here the plan verdict is worked out even when a switch decides, unlike in the direct call.
    // The result is not filtered for repeats: when a switch goes on during a blocking window, the
    // input changes from absent to true and subscribers receive true twice.
    return krel::belts::combine_latest(getImmediateDndOnBelt(account, filter), getDndPlanOnBelt(account, filter),
                                       [](const krel::optional<bool>& immediate, const krel::optional<bool>& plan) {
                                           // As in the direct call, presence decides and not the
                                           // value. If business mode ends during a blocking window
                                           // with no switch on, immediate becomes false and wins
                                           // over a plan verdict of true.
                                           if (immediate)
                                               return *immediate;
                                           return plan.value_or(false);
                                       });
}

krel::belts::belt<bool> ServiceImpl::isImmediateDndActiveOnBelt(const Account::AccountSelector& account,
                                                                 Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return getImmediateDndOnBelt(account, filter).map([](const krel::optional<bool>& v) { return v.value_or(false); });
}

// As the synchronous answers: several accounts allowed, the application's switch; otherwise the
// default account's verdict. Without preference keys the application counts as a single-account one.
krel::belts::belt<bool> ServiceImpl::applicationOrDefaultAccount(krel::belts::belt<bool> defaultAccountVerdict) {
    auto preferences = _preferences.lock();
    // The default account's verdict must have delivered once even where the application's switch
    // decides, because combine_latest waits for all three inputs.
    return krel::belts::combine_latest(
        preferences ? preferences->getMaxAccountsOnBelt() : unknownInput<int>(1),
        preferences ? preferences->isImmediateDndEnabledOnBelt() : unknownInput<bool>(false),
        std::move(defaultAccountVerdict),
        [](const int& maxAccounts, const bool& application, const bool& account) {
            // The exact opposite of the "> 1" test in the direct answers: 1 or less follows the
            // account, 2 or more the application.
            return maxAccounts <= 1 ? account : application;
        });
}

krel::belts::belt<bool> ServiceImpl::isDndActiveOnBelt(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return applicationOrDefaultAccount(isDndActiveOnBelt(defaultAccount, filter));
}

krel::belts::belt<bool> ServiceImpl::isImmediateDndActiveOnBelt(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return applicationOrDefaultAccount(isImmediateDndActiveOnBelt(defaultAccount, filter));
}

// Each list replaces the chains of the one before. The service is held weakly: the chain of a list
// must not keep it alive, and a list that comes once it is gone gives nothing.
krel::belts::belt<krel::array<AccountWithDnd>> ServiceImpl::getAccountsWithDndOnBelt(Filter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    using List = krel::array<AccountWithDnd>;
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return krel::belts::empty<List>();
    const krel::weak_ptr<ServiceImpl> weakSelf = weak_from_this();
    // The filter has to select the same accounts as the 1 in getAccountsWithDnd, or the stream and
    // the direct answer would list different ones. switch_on_next drops the chains of the former
    // list when a new list arrives.
    return krel::belts::switch_on_next(accounts->getAccountIdsOnBelt(Account::enabledAccounts)
                                           .map([weakSelf, filter](const krel::array<krel::stable_array<char>>& ids) {
                                               const krel::shared_ptr<ServiceImpl> self = weakSelf.lock();
                                               // Tested before combining, since there would be no
                                               // input to wait for. Switching to an empty stream
                                               // still ends the chains of the former list.
                                               if (self == nullptr || ids.empty())
                                                   return krel::belts::empty<List>();
                                               krel::array<krel::belts::belt<AccountWithDnd>> each;
                                               each.reserve(ids.size());
                                               // The inner lambda copies the id because ids is only
                                               // a reference to the delivered list, while the chain
                                               // goes on after this call.
                                               for (const krel::stable_array<char>& id : ids)
                                                   each.push_back(
                                                       self->isDndActiveOnBelt(Account::AccountSelector(std::in_place_type<krel::stable_array<char>>, id), filter)
                                                           .map([id](const bool& dnd) { return AccountWithDnd{id, dnd}; }));
                                               // Values come in the order of the chains, which
                                               // keeps the list order. With accounts A and B, a
                                               // change of A alone gives a new array with A's new
                                               // state and B's last one.
                                               return krel::belts::combine_latest(each, [](const List& all) { return all; });
                                           }));
}

// --- plans ---

krel::xml::tree ServiceImpl::getGlobalDndPlan() {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto preferences = _preferences.lock();
    // Gives the stored document and not _globalPlan written back to XML, because the plan's reader
    // ignores entries beyond maxEntries.
    return preferences == nullptr ? krel::xml::tree() : preferences->getDoNotDisturb();
}

krel::belts::belt<krel::xml::tree> ServiceImpl::getGlobalDndPlanOnBelt() {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto preferences = _preferences.lock();
    return preferences == nullptr ? krel::belts::empty<krel::xml::tree>()
                                  : preferences->getDoNotDisturbOnBelt();
}

krel::optional<krel::xml::tree> ServiceImpl::getAccountDnDPlan(const Account::AccountSelector& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return krel::optional<krel::xml::tree>();
    // The settings are shared and constant, so the plan found in them is copied into the result
    // and stays valid after they are released.
    const krel::shared_ptr<const Account::Xml> settings = accounts->getAccountSettings(account);
    if (settings == nullptr)
        return krel::optional<krel::xml::tree>();
    const std::int32_t index = settings->root().find_node_index(planName);
    // An account without a plan gives the empty node, which reads as a plan without entries.
    return index < 0 ? krel::xml::tree() : krel::xml::tree(settings->root().nodes[index]);
}

void ServiceImpl::setGlobalDndPlan(const krel::xml::tree& plan) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Checked before the preference keys are locked, so a wrong root name raises even when there
    // is nowhere to store the plan.
    requirePlanDocument(plan, KREL_LOCATION);
    // Leaves _globalPlan alone: it is refilled by onGlobalDndPlanChanged when the preference's
    // stream delivers the new document.
    if (auto preferences = _preferences.lock())
        preferences->setDoNotDisturb(plan);
}

void ServiceImpl::setAccountDnDPlan(const Account::AccountSelector& account, const krel::xml::tree& plan) {
    KREL_ASSERT_SEQUENCE(_sequence);
    requirePlanDocument(plan, KREL_LOCATION);
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return;
    const krel::shared_ptr<const Account::Xml> settings = accounts->getAccountSettings(account);
    if (settings == nullptr)
        return;
    const Mergeable::Source gui = Account::Sources::gui();
    const Mergeable::Filter::AllAllowed everything;
    // The current settings may be in use elsewhere and are constant, so the change is made on a
    // private copy and handed over whole at the end.
    krel::auto_ptr<Account::Xml> copy = Account::Xml::fromXml(settings->root());
    // A plan written by a source above the user interface (the system) stays, as every merge would
    // keep it; plans of the user interface and below are replaced.
    Mergeable::removeNodes(*copy, planName, gui, everything);
    // Must follow the removal: the new plan has the same name and source, so removing afterwards
    // would take it out again.
    Mergeable::mergeXml(*copy, plan, gui, everything);
    accounts->updateAccountSettings(*copy);
}

// --- switches ---

void ServiceImpl::setImmediateDnd(bool enabled) {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto preferences = _preferences.lock();
    // The same choice as in isDndActive(Filter), so that the switch being set is the one those
    // answers read.
    if (preferences != nullptr && preferences->getMaxAccounts() > 1) {
        preferences->setImmediateDndEnabled(enabled);
        return;
    }
    preferences.reset();
    setImmediateDnd(defaultAccount, enabled);
}

void ServiceImpl::setImmediateDnd(const Account::AccountSelector& account, bool enabled) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A server-handled change leaves the account's property alone: the server's state reaches the
    // verdict through its service.
    if (auto service = _broadSoft.lock(); service != nullptr && service->setDND(account, enabled))
        return;
    // Tried only when BroadSoft is gone or did not take the change, the same precedence as in
    // evaluateImmediateDnd.
    if (auto service = _metaSwitch.lock(); service != nullptr && service->setDND(account, enabled))
        return;
    // Reached when neither server service took the change, so a change accepted by a server is
    // never also written to the account's property.
    updateAccountImmediateDnd(account, enabled);
}

void ServiceImpl::updateAccountImmediateDnd(const Account::AccountSelector& account, bool enabled) {
    auto accounts = _accounts.lock();
    if (accounts == nullptr)
        return;
    const krel::shared_ptr<const Account::Xml> settings = accounts->getAccountSettings(account);
    if (settings == nullptr)
        return;
    // Compares with the effective value, so switching off an account that has no such property
    // writes nothing and the property stays absent.
    const bool current = isImmediateDndActiveLocal(account);
    if (current == enabled)
        return;
    if (auto s = krel::incident::log_info()) {
        s.message("Updating AccountDnD");
        s.add_field("from", krel::string_ref(current ? "1" : "0"));
        s.add_field("to", krel::string_ref(enabled ? "1" : "0"));
        s.add_field("accountId", Account::selectorText(account));
    }
    krel::auto_ptr<Account::Xml> copy = Account::Xml::fromXml(settings->root());
    // Written with the user interface as source, like the account's plan.
    Mergeable::mergeXml(*copy, krel::stable_array<char>(immediateDndName),
                        krel::stable_array<char>(enabled ? "1" : "0"), Account::Sources::gui(),
                        Mergeable::Filter::AllAllowed());
    accounts->updateAccountSettings(*copy);
}

bool ServiceImpl::toggleImmediateDnd() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The new value is fixed before the write and returned as it is, not read back afterwards.
    const bool next = !isDndActive(Filter::Local());
    setImmediateDnd(next);
    return next;
}

bool ServiceImpl::toggleImmediateDnd(const Account::AccountSelector& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool next = !isDndActive(account, Filter::Local());
    setImmediateDnd(account, next);
    return next;
}

// --- incoming events ---

CheckResult ServiceImpl::checkIncomingEvent(const DndWeekTime& moment,
                                            const EventHistory::EventPointer<EventHistory::Event>& event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Uses the local clock now, not the given moment. In single-account mode this includes the
    // plans, so a service-wide entry that blocks everybody is reported here as ImmediateDnd and
    // not as GlobalDndRule.
    if (isDndActive(Filter::Local()))
        return CheckResult::ImmediateDnd;
    // The users the user blocked (the service-wide plan's entries marked "_blocked_user" by the GUI's
    // content moderation) are refused at any time and whatever "isBusiness" says: blocking is no
    // office-hours feature.
    if (event != nullptr && !event->remoteUsers.empty() && _globalPlan) {
        // Only the first remote user is compared, here and in the plan checks below.
        const EventHistory::StreamParty caller = EventHistory::StreamParty::fromRemoteUser(event->remoteUsers[0]);
        // Goes through the entries directly because isCallerBlocked would respect the enabled flag
        // and the window. The test for contacts is essential: an entry with no contacts and
        // unknownContact false applies to everybody, so a marked but empty entry would refuse
        // every caller.
        for (const DndEntry& entry : _globalPlan->entries())
            if (entry.comment.view() == krel::array_const_ref<char>("_blocked_user") &&
                !entry.contacts.empty() && DndDataManager::entryAppliesTo(entry, caller))
                return CheckResult::GlobalDndRule;
    }
    auto preferences = _preferences.lock();
    if (preferences == nullptr || !preferences->isBusiness())
        return CheckResult::Skipped;
    // An event nobody can attribute to an account is blocked like one of an account that is gone.
    if (event == nullptr)
        return CheckResult::DndRules;
    const Account::AccountSelector account(std::in_place_type<krel::string>, event->accountId);
    krel::shared_ptr<const Account::Xml> settings;
    if (auto accounts = _accounts.lock())
        settings = accounts->getAccountSettings(account);
    // An account the service does not know is refused, not let through.
    if (settings == nullptr)
        return CheckResult::DndRules;
    // Covers the account's switch and entries that block everybody now. What is left for the
    // checks below is mainly entries for particular callers, judged at the given moment.
    if (isDndActive(account, Filter::Local()))
        return CheckResult::DndRules;
    if (!preferences->isBusiness())
        return CheckResult::Skipped;

    // Without remote users the caller is anonymous: it matches no listed number, but an entry for
    // everybody still blocks it.
    const EventHistory::StreamParty caller =
        event->remoteUsers.empty() ? EventHistory::StreamParty()
                                   : EventHistory::StreamParty::fromRemoteUser(event->remoteUsers[0]);
    DndDataManager accountPlan;
    const std::int32_t index = settings->root().find_node_index(planName);
    // Reads the plan from the settings already fetched above. The null tree gives a plan without
    // entries, which blocks nobody.
    accountPlan.fromXml(index < 0 ? krel::xml::tree::null_tree() : settings->root().nodes[index]);
    // The two plans are asked separately, not merged, so that the result tells which one refused
    // the call. An account entry from 22:00 to 06:00 with weekdays 2 (Tuesday) that lists the
    // caller gives DndRules on Tuesday at 23:10 and on Wednesday at 05:30, but not on Wednesday at
    // 23:10.
    if (accountPlan.isCallerBlocked(moment, caller))
        return CheckResult::DndRules;
    if (_globalPlan && _globalPlan->isCallerBlocked(moment, caller))
        return CheckResult::GlobalDndRule;
    return CheckResult::Passed;
}

} // namespace Rurezizer::Dnd
