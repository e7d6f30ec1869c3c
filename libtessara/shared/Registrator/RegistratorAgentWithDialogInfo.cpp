/*
 * Keeps the last known dialogs of the entities an account monitors and turns them into one lamp
 * state per query. Monitored entries go down to a subscription agent; its reports and errors come
 * back through the Bridge and end in _records, _waiting and _globalError, which get() reads.
 * Changes to these are announced through _notifier. Losing the network or the registration arms a
 * delayed erase of the cache, which a recovery in time calls off. URIs are brought to full form by
 * fullEntityUri() before they are stored or looked up, and the state belongs to the one sequence
 * the methods assert.
 */
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_network_address.h"
#include "krel_peer_address.h"
#include "krel_xml_writer.h"
#include "shared/BroadSoft/BroadSoftRemoteAccountService.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "sip/sip_address.h"

namespace Registrator {

namespace {

using Rurezizer::BusyLampField::DialogDirection;
using Rurezizer::BusyLampField::DialogState;
using Rurezizer::BusyLampField::UpdateType;
using BlfState = Rurezizer::BusyLampField::State;

// The view borrows the characters, so it must not outlive the string it was taken from.
std::string_view sv(krel::string_ref text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
std::string_view sv(const krel::stable_array<char>& text) noexcept {
    return sv(text.view());
}
std::string_view sv(const krel::string& text) noexcept {
    return sv(text.view());
}

// The grace period after a loss: a connection that recovers within 5 s keeps its lamps as they
// were.
constexpr std::int32_t eraseDelayMs = 5000;

// Needs a set in the order sortUnique() leaves, plain character order; on an unsorted set the
// binary search can miss an entry that is there.
bool sortedContains(const std::vector<krel::stable_array<char>>& set, std::string_view text) {
    struct Less {
        // Both argument orders are needed because std::binary_search compares element with text
        // and text with element.
        bool operator()(const krel::stable_array<char>& a, std::string_view b) const { return sv(a) < b; }
        bool operator()(std::string_view a, const krel::stable_array<char>& b) const { return a < sv(b); }
    };
    return std::binary_search(set.begin(), set.end(), text, Less());
}

// Call it again after every insertion into a set that sortedContains() searches.
void sortUnique(std::vector<krel::stable_array<char>>& set) {
    std::sort(set.begin(), set.end(), [](const auto& a, const auto& b) { return sv(a) < sv(b); });
    set.erase(
        std::unique(set.begin(), set.end(), [](const auto& a, const auto& b) { return sv(a) == sv(b); }),
        set.end());
}

// Builds text for the log only: one block per dialog, numbered from 0, with an empty line between
// blocks. An empty list gives an empty string.
krel::string dialogList(const std::vector<Rurezizer::BusyLampField::Dialog>& dialogs, bool withDisplay) {
    krel::string out;
    for (std::size_t i = 0; i < dialogs.size(); ++i) {
        const auto& d = dialogs[i];
        if (i > 0)
            out.append("\n\n");
        if (withDisplay)
            krel::format(
                out,
                "[%{ 3}]       Dialog Id: %{}\n       Local Identity: %{}\n      Remote Identity: %{}\n "
                "Remote "
                "Ident display: %{}\n                State: %{}\n            Direction: %{}\n             "
                "Duration: %{} s",
                static_cast<std::int32_t>(i), d.id, d.localIdentity, d.remoteIdentity, d.remoteDisplay,
                Rurezizer::BusyLampField::dialogStateName(d.state),
                Rurezizer::BusyLampField::dialogDirectionName(d.direction), d.duration);
        else
            krel::format(out,
                         "[%{ 3}]       Dialog Id: %{}\n       Local Identity: %{}\n      Remote Identity: "
                         "%{}\n       "
                         "         State: %{}\n            Direction: %{}\n             Duration: %{} s",
                         static_cast<std::int32_t>(i), d.id, d.localIdentity, d.remoteIdentity,
                         Rurezizer::BusyLampField::dialogStateName(d.state),
                         Rurezizer::BusyLampField::dialogDirectionName(d.direction), d.duration);
    }
    return out;
}

using SharedKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

// The SDK's shared keys once loaded, else null (a test bench, shutdown).
krel::shared_ptr<SharedKeysService> sharedKeys() {
    // A service lookup that throws counts the same as keys that are not loaded, so callers have
    // just the null case to handle.
    try {
        if (auto keys = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock();
            keys && keys->isLoaded())
            return keys;
    } catch (const krel::exception&) {
    }
    return {};
}

} // namespace

// ---- entity URIs

krel::string fullEntityUri(krel::string_ref entry, const Account& account) {
    // With an outbound proxy enabled its transport decides the scheme, even if the account's own
    // transport differs.
    const krel::string& transport =
        account.outboundProxy_enabled ? account.outboundProxy_transport : account.transport;
    const std::string_view defaultScheme = sv(transport) == "tls" ? "sips" : "sip";
    const krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(entry));
    krel::string out;
    // The scheme and the account host are handed over as defaults, so that a bare number and a
    // complete URI can be compared afterwards. Storing or searching an entry that skipped this
    // step would make the comparisons miss.
    address.to_uri(out, krel::string_ref(defaultScheme),
                   krel::network::address::host_to_string(account.host, ""));
    return out;
}

bool entityUrisMatch(std::string_view a, std::string_view b) noexcept {
    // Text without a colon has no scheme to strip and matches nothing, not even itself.
    const auto ca = a.find(':');
    const auto cb = b.find(':');
    if (ca == std::string_view::npos || cb == std::string_view::npos)
        return false;
    a.remove_prefix(ca + 1);
    b.remove_prefix(cb + 1);
    const auto [ea, eb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    const std::string_view common(a.data(), static_cast<std::size_t>(ea - a.begin()));
    return common.find('@') != std::string_view::npos || ea == a.end();
}

// Collects the first "uri" value of each entry under every "blf" node, in document order and
// exactly as written. Entries without a uri or with an empty one are skipped; duplicates stay, so
// callers that search the result sort it first.
std::vector<krel::stable_array<char>> monitoredEntries(const Account& account) {
    std::vector<krel::stable_array<char>> entries;
    for (const krel::xml::tree& node : account.document().nodes) {
        if (sv(node.name) != "blf")
            continue;
        for (const krel::xml::tree& entry : node.nodes) {
            const std::int32_t at = entry.find_node_index(krel::string_ref("uri"));
            if (at >= 0 && !entry.nodes[at].data.empty())
                entries.push_back(entry.nodes[at].data);
        }
    }
    return entries;
}

// ---- services

AgentWithDialogInfo::Services AgentWithDialogInfo::Services::fromSdk() {
    // Binds each service to the SDK. The lookups run at call time, not here, so a service that
    // appears or goes away later is noticed, and each function has a fallback for when it is
    // absent.
    Services s;
    s.rewritingRules = [](krel::string_ref accountId) {
        try {
            if (auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock())
                return accounts->getTypeErasedPropOnBelt(krel::string_ref("blfRewriting"),
                                                         Rurezizer::Account::PropType::Xml,
                                                         krel::string(accountId));
        } catch (const krel::exception&) {
        }
        // An empty belt tells the constructor that there is nothing to subscribe to.
        return krel::belts::belt<Rurezizer::Account::TypeErasedProp>();
    };
    s.isRemoteAccount = [](krel::string_ref accountId) {
        try {
            if (auto remote =
                    Rurezizer::SdkServiceHolder::get<Rurezizer::BroadSoft::BroadSoftRemoteAccountService>()
                        .lock())
                return remote->holdsRemoteAccount(accountId);
        } catch (const krel::exception&) {
        }
        return false;
    };
    s.rewritingContext = [](krel::string_ref accountId) {
        return NumberRewriting::ContextFactoryService::contextFor(accountId);
    };
    s.maxActiveSubscribeTransactions = [] {
        if (auto keys = sharedKeys())
            return keys->keys().maxActiveSipSubscribeTransactions.getStringValue();
        // Kept as text like the preference itself; the Bridge turns it into a number.
        return krel::string("15");
    };
    s.blfLogging = [] {
        auto keys = sharedKeys();
        return keys && keys->keys().blf.enableLogging.getCurrentValue();
    };
    s.makeSubscriptionAgent = [](const krel::string& listUri,
                                 std::unique_ptr<DialogSubscriptionAgent::AgentBridge> bridge)
        -> std::unique_ptr<DialogSubscriptionAgent> {
        // A list URI selects one aggregate agent for the whole list; without it the separate agent
        // is used.
        if (!listUri.empty())
            return std::make_unique<DialogSubscriptionAgentAggregate>(listUri, std::move(bridge));
        return std::make_unique<DialogSubscriptionAgentSeparate>(std::move(bridge));
    };
    return s;
}

// ---- the change notifier

AgentWithDialogInfo::SmarterDialogInfoCallback::~SmarterDialogInfoCallback() {
    // The message goes first because its handler uses the callback.
    _message.reset();
    _callback = {};
}

void AgentWithDialogInfo::SmarterDialogInfoCallback::prepare() {
    // The handler captures `this`, so the message has to be dropped before this object goes, as
    // the destructor does.
    _message = krel::make_message([this] { fire(); });
}

void AgentWithDialogInfo::SmarterDialogInfoCallback::set(krel::callback<void()> callback) {
    // Clearing the callback also drops the message, including one already posted, so nothing fires
    // after set({}).
    if (!callback) {
        _callback = {};
        _message.reset();
        return;
    }
    // Replacing one callback with another keeps the message: a change already announced but not
    // yet delivered then reaches the new callback instead of being lost.
    const bool first = !_callback;
    _callback = std::move(callback);
    if (first)
        prepare();
}

void AgentWithDialogInfo::SmarterDialogInfoCallback::notify() {
    // Posting instead of calling lets the code that changed the records finish before the callback
    // runs and queries them.
    _message.post();
}

void AgentWithDialogInfo::SmarterDialogInfoCallback::fire() {
    // Prepared before the call, so that a change made inside the callback is reported once more.
    prepare();
    if (_callback)
        _callback();
}

// ---- the bridge to the subscription agent

class AgentWithDialogInfo::Bridge final : public DialogSubscriptionAgent::AgentBridge {
public:
    // The raw pointer is enough because the bridge belongs to the subscription agent, which the
    // owner destroys in its own destructor.
    explicit Bridge(AgentWithDialogInfo& owner) : _owner(&owner) {}

    const Account& getAccount() const override { return _owner->_agent.getAccount(); }
    State::Type getCurrentState() const override { return _owner->_agent.getCurrentState(); }
    std::int64_t maxActiveSubscribeTransactions() const override {
        const krel::string text = _owner->_services.maxActiveSubscribeTransactions
                                      ? _owner->_services.maxActiveSubscribeTransactions()
                                      : krel::string("15");
        const std::string_view t = sv(text);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
        // The whole text has to be a number: "15" gives 15, while "15x", text without digits or a
        // value too large for 64 bits gives 0.
        return error == std::errc() && end == t.data() + t.size() ? value : 0;
    }
    bool hasDiriziv() const override { return _owner->diriziv() != nullptr; }
    void onEntityError(krel::string_ref entity, EntityErrorCode code) override {
        _owner->onEntityError(entity, code);
    }
    void onDialogNotify(krel::auto_ptr<krel::xml::tree> contentType, krel::string body) override {
        _owner->onDialogNotify(std::move(contentType), std::move(body));
    }
    void handleIncomingDialogInfo(const DialogInfo& info) override { _owner->handleIncomingDialogInfo(info); }
    Diriziv::UserAgent<Diriziv::Sip>* diriziv() const override { return _owner->diriziv(); }
    krel::string fullEntityUri(krel::string_ref entry) const override {
        return Registrator::fullEntityUri(entry, _owner->_agent.getAccount());
    }

private:
    AgentWithDialogInfo* _owner;
};

// ---- construction

AgentWithDialogInfo::AgentWithDialogInfo(AgentBase& agent, Services services)
    : _agent(agent), _services(std::move(services)) {
    // The erase message must exist before the listeners are added, since a network or state change
    // may arm it.
    prepareErase();
    _agent.addAccountListener(this,
                              AgentBase::AccountListener([this](const Account* previous, const Account& next,
                                                                bool) { onAccountChanged(previous, next); }));
    _agent.addNetworkListener(this,
                              AgentBase::NetworkListener([this](Rurezizer::Network::Type type,
                                                                const krel::network::interface_snapshot&) {
                                  onNetworkChanged(type);
                              }));
    _agent.addStateListener(
        this, AgentBase::StateListener([this](State::Type state) { onRegistrationStateChanged(state); }));
    // The starting account is set up here directly, with the same two steps that
    // onAccountChanged() takes for a new list URI.
    const Account& account = _agent.getAccount();
    updateSubscriptionAgent(account.blfMonitoredListUri);
    // There is no agent for a remote account without a list URI, or when no factory was supplied.
    if (_subscriptionAgent)
        updateMonitoredEntities(account);
    if (_services.rewritingRules) {
        const krel::belts::belt<Rurezizer::Account::TypeErasedProp> rules =
            _services.rewritingRules(account.id().view());
        if (rules)
            _rewritingSubscription = rules.subscribe([this](const Rurezizer::Account::TypeErasedProp& value) {
                // New rules can lead the same dialled entity to a different record, so lamps have
                // to be queried again although no record changed.
                loadRewriter(value);
                _notifier.notify();
            });
    }
}

AgentWithDialogInfo::~AgentWithDialogInfo() {
    // Teardown goes from the sources of change to the state they change: first the listeners and
    // the rules subscription, then the agent whose bridge points here, then the erase message, and
    // the records and the notifier last. Clearing the records earlier would let a late report fill
    // them again.
    _agent.removeAccountListener(this);
    _agent.removeNetworkListener(this);
    _agent.removeStateListener(this);
    _rewritingSubscription.reset();
    _subscriptionAgent.reset();
    _eraseMessage.reset();
    _waiting.clear();
    _records.clear();
    _notifier.set({});
}

void AgentWithDialogInfo::loadRewriter(const Rurezizer::Account::TypeErasedProp& value) {
    // A value that is not XML loads an empty tree, so that removed rules are handed on as "no
    // rules" rather than ignored.
    if (const auto* rules = std::get_if<krel::xml::tree>(&value.value))
        _rewriter.loadFromXml(*rules);
    else
        _rewriter.loadFromXml(krel::xml::tree());
}

// ---- subscription agent and monitored entries

void AgentWithDialogInfo::updateSubscriptionAgent(const krel::string& listUri) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A remote account is left without an agent only if it has no list URI; with one it is
    // subscribed like any other account.
    if (listUri.empty() && _services.isRemoteAccount &&
        _services.isRemoteAccount(_agent.getAccount().id().view())) {
        _subscriptionAgent.reset();
        return;
    }
    if (!_services.makeSubscriptionAgent)
        return;
    std::unique_ptr<DialogSubscriptionAgent> next =
        _services.makeSubscriptionAgent(listUri, std::make_unique<Bridge>(*this));
    // The old agent now sits in `next` and is destroyed on return, when the member already holds
    // its replacement.
    std::swap(next, _subscriptionAgent);
}

// Takes the account as an argument because it also runs from the account listener. The cache is
// trimmed before the agent learns the new list, so what the agent reports in response is not
// erased by the trimming.
void AgentWithDialogInfo::updateMonitoredEntities(const Account& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::vector<krel::stable_array<char>> entries = monitoredEntries(account);
    sortUnique(entries);
    eraseEntitiesNotInSet(entries, account);
    // The agent gets the entries as written in the account, sorted and without duplicates, not the
    // full URIs; it can expand them through the bridge.
    if (_subscriptionAgent)
        _subscriptionAgent->updateMonitoredList(entries);
}

// Drops cached state for entities that are no longer monitored. It compares whole URIs, which is
// stricter than entityUrisMatch(): a record stored under another host than the monitored entry
// goes too.
void AgentWithDialogInfo::eraseEntitiesNotInSet(const std::vector<krel::stable_array<char>>& entries,
                                                const Account& account) {
    std::vector<krel::stable_array<char>> uris;
    uris.reserve(entries.size());
    for (const auto& entry : entries)
        uris.push_back(krel::stable_array<char>(fullEntityUri(entry.view(), account).view()));
    // Sorted again although the entries were: expansion can change the order, and two spellings of
    // an entry may end in the same URI.
    sortUnique(uris);
    const std::size_t before = _records.size() + _waiting.size();
    std::erase_if(_records, [&](const EntityRecord& r) { return !sortedContains(uris, sv(r.entityUri)); });
    std::erase_if(_waiting, [&](const krel::stable_array<char>& w) { return !sortedContains(uris, sv(w)); });
    // An entity found both in the records and in the waiting list counts twice. With 3 records and
    // 1 waiting before, and 2 and 0 after, the result is 2.
    const std::size_t erased = before - (_records.size() + _waiting.size());
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Registration::AgentWithDialogInfo::eraseEntitiesNotInSet");
        s.add_field("Erased Entry Count", static_cast<std::int64_t>(erased));
    }
    if (erased > 0)
        _notifier.notify();
}

void AgentWithDialogInfo::onAccountChanged(const Account* previous, const Account& next) {
    // The base still holds the previous account while its listeners run: everything here reads `next`.
    if (!previous || sv(previous->blfMonitoredListUri) != sv(next.blfMonitoredListUri)) {
        // A different list URI can call for a different kind of agent, so the agent is rebuilt and
        // then given its entries, even if those did not change.
        updateSubscriptionAgent(next.blfMonitoredListUri);
        updateMonitoredEntities(next);
        return;
    }
    if (!_subscriptionAgent)
        return;
    auto a = monitoredEntries(*previous);
    auto b = monitoredEntries(next);
    auto less = [](const auto& x, const auto& y) { return sv(x) < sv(y); };
    // Sorting makes the comparison blind to order: moving 200 ahead of 100 causes no update, while
    // adding, removing or repeating an entry does.
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    const bool same = std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                 [](const auto& x, const auto& y) { return sv(x) == sv(y); });
    if (!same)
        updateMonitoredEntities(next);
}

void AgentWithDialogInfo::subscribeForDialogEvents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_subscriptionAgent)
        _subscriptionAgent->subscribeForDialogEvents();
}

void AgentWithDialogInfo::heartBeatDialogEvents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_subscriptionAgent)
        _subscriptionAgent->heartBeatDialogEvents();
}

bool AgentWithDialogInfo::wantsHeartbeat() const {
    // False without an agent as well, so the caller needs no separate check.
    return _subscriptionAgent && _subscriptionAgent->watchesAnything();
}

void AgentWithDialogInfo::resetDialogEvents(DialogSubscriptionAgent::ResetType type) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_subscriptionAgent)
        _subscriptionAgent->resetDialogEvents(type);
}

void AgentWithDialogInfo::dropDialogSubscriptionsSilently() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_subscriptionAgent)
        _subscriptionAgent->dropSilently();
}

// ---- erase timing

void AgentWithDialogInfo::prepareErase() {
    // A message serves for one erase; eraseRecords() and rearmErase() therefore prepare the next
    // one.
    _eraseMessage = krel::make_message([this] { eraseRecords(); });
}

void AgentWithDialogInfo::armErase() {
    // A pending erase is not restarted by a further loss: the records go 5 s after the first one.
    _eraseMessage.post_delayed(eraseDelayMs);
}

// Calls a pending erase off; it does not start a new countdown. A message still held was never
// posted and stays as it is. Otherwise it is dropped, which cancels the erase, and a fresh one is
// made ready for the next loss. After a loss at 0 s and a recovery at 3 s, nothing is erased at 5
// s.
void AgentWithDialogInfo::rearmErase() {
    if (_eraseMessage.holds())
        return;
    _eraseMessage.reset();
    prepareErase();
}

void AgentWithDialogInfo::onNetworkChanged(Rurezizer::Network::Type type) {
    // The network and the registration share one erase message, so good news from either side
    // calls off an erase that the other one armed.
    if (type == Rurezizer::Network::Type::None)
        armErase();
    else
        rearmErase();
}

void AgentWithDialogInfo::onRegistrationStateChanged(State::Type state) {
    switch (state) {
    case State::Type::Discovering:
    case State::Type::PushHandshake:
    case State::Type::Registered:
        // These states count as a working connection, so the cached dialogs are kept.
        rearmErase();
        break;
    case State::Type::None:
    case State::Type::NotRegistered:
    case State::Type::Registering:
    case State::Type::Unregistering:
    case State::Type::Unauthorized:
    case State::Type::Error:
        // Registering counts as a loss too, but if Registered follows within 5 s the erase is
        // called off and the lamps do not flicker.
        armErase();
        break;
    default:
        break;
    }
}

void AgentWithDialogInfo::eraseRecords() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION))
        s.message("Registration::AgentWithDialogInfo::eraseRecords");
    // The message that led here is spent; without a new one the next loss could not arm an erase.
    prepareErase();
    _records.clear();
    _waiting.clear();
    // From here on get() finds no record, so a monitored entity shows Idle, or Error while
    // _globalError, which is not touched here, is still set.
    _notifier.notify();
}

// ---- reports

void AgentWithDialogInfo::onDialogNotify(krel::auto_ptr<krel::xml::tree> contentType, krel::string body) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A missing content type becomes an empty tree, so the parser below has just one form to deal
    // with.
    krel::xml::tree node = contentType ? krel::xml::tree(*contentType) : krel::xml::tree();
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Registration::AgentWithDialogInfo::onDialogNotify");
        s.add_field("Content Type", krel::xml::to_string_indented(node, 2, 0));
    }
    std::vector<krel::string> problems;
    // One body may carry several documents. Problems are collected and logged on the side, and the
    // documents that were read are still processed, in the order they were returned.
    const std::vector<krel::xml::tree> documents =
        Rurezizer::BusyLampField::dialogInfoDocuments(node, body.view(), problems);
    for (const krel::string& problem : problems)
        if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
            s.message(problem.view());
            s.add_field("Account Id", _agent.getAccount().id());
            s.add_field("Body Size", static_cast<std::int64_t>(body.size()));
        }
    for (const krel::xml::tree& document : documents)
        processDialogInfo(document);
}

void AgentWithDialogInfo::processDialogInfo(const krel::xml::tree& document) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Registration::AgentWithDialogInfo::processDialogInfo");
        s.add_field("Dialog Info", krel::xml::to_string_indented(document, 2, 0));
    }
    DialogInfo info;
    krel::string why;
    // A document that cannot be read changes nothing and notifies nobody; the cache keeps its last
    // good state.
    if (!Rurezizer::BusyLampField::readDialogInfo(document, _agent.getAccount().id().view(), info, why)) {
        if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
            s.message("Registration::AgentWithDialogInfo::processDialogInfo: report ignored");
            s.add_field("Reason", why);
        }
        return;
    }
    handleIncomingDialogInfo(info);
}

// get() takes any stored dialog as a sign of activity, so a terminated one left in the list would
// show Established where the lamp should be Idle.
void AgentWithDialogInfo::dropTerminated(std::vector<Dialog>& dialogs) {
    std::erase_if(dialogs, [](const Dialog& d) { return d.state == DialogState::Terminated; });
}

// Returns the first record that matches loosely, in stored order. The pointer leads into _records
// and must not be kept across a change to them.
const AgentWithDialogInfo::EntityRecord* AgentWithDialogInfo::findRecord(std::string_view uri) const {
    for (const EntityRecord& record : _records)
        if (entityUrisMatch(sv(record.entityUri), uri))
            return &record;
    return nullptr;
}

// Does not check maxRecords; callers do that before they come here. An existing record keeps the
// URI it was created with, even when the report names another scheme or host.
AgentWithDialogInfo::EntityRecord& AgentWithDialogInfo::findOrCreateRecord(std::string_view uri) {
    for (EntityRecord& record : _records)
        if (entityUrisMatch(sv(record.entityUri), uri))
            return record;
    EntityRecord record;
    record.entityUri = krel::stable_array<char>(uri);
    _records.push_back(std::move(record));
    return _records.back();
}

void AgentWithDialogInfo::removeWaitingMatching(std::string_view uri) {
    // The reported URI goes in as the first argument, the side that entityUrisMatch() allows to
    // run out.
    std::erase_if(_waiting, [&](const krel::stable_array<char>& w) { return entityUrisMatch(uri, sv(w)); });
}

void AgentWithDialogInfo::handleIncomingDialogInfo(const DialogInfo& info) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::string uri = fullEntityUri(info.entity.view(), _agent.getAccount());
    const std::string_view u = sv(uri);
    if (_services.blfLogging && _services.blfLogging())
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
            s.message("Registration::AgentWithDialogInfo::handleIncomingDialogInfo");
            s.add_field("Full Entity Uri", uri);
            s.add_field("Update Type", Rurezizer::BusyLampField::updateTypeName(info.updateType));
            s.add_field("Version", info.version);
            s.add_field("Account Id", info.accountId);
            s.add_field("Entity", info.entity);
            s.add_field("Dialog Count", static_cast<std::int64_t>(info.dialogs.size()));
            s.add_field("Dialogs", dialogList(info.dialogs, true));
        }
    // A notifier may name any entity; past the bound a new one is refused rather than the cache grown.
    const bool known = findRecord(u) != nullptr;
    // Only Full and Partial reports can create a record, so only they are refused. An Error or a
    // waiting notice still passes when the cache is full, and so does a report for an entity that
    // already has a record.
    if (!known && _records.size() >= maxRecords &&
        (info.updateType == UpdateType::Full || info.updateType == UpdateType::Partial)) {
        if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
            s.message("Registration::AgentWithDialogInfo::handleIncomingDialogInfo: too many entities, "
                      "report ignored");
            s.add_field("Full Entity Uri", uri);
        }
        return;
    }
    switch (info.updateType) {
    case UpdateType::Error:
        // This error concerns the whole account: all cached state goes, and monitored entities
        // without a record show Error until a Full or a newer Partial report clears the flag.
        _globalError = true;
        _records.clear();
        _waiting.clear();
        break;
    case UpdateType::WaitingForFirstStatusUpdate:
        // The waiting list has the same bound as the records and must be sorted again after each
        // insertion, because get() searches it with sortedContains().
        if (!sortedContains(_waiting, u) && _waiting.size() < maxRecords) {
            _waiting.push_back(krel::stable_array<char>(u));
            sortUnique(_waiting);
        }
        break;
    case UpdateType::Full: {
        // A Full report is complete in itself, so it replaces the dialogs whatever version the
        // record had. It also proves the subscription works, which ends the account-wide error.
        _globalError = false;
        removeWaitingMatching(u);
        EntityRecord& record = findOrCreateRecord(u);
        record.version = info.version;
        record.dialogs = info.dialogs;
        record.errorCode = EntityErrorCode::NoError();
        dropTerminated(record.dialogs);
        break;
    }
    case UpdateType::Partial: {
        EntityRecord& record = findOrCreateRecord(u);
        // A Partial report only applies on top of an older state. With version 4 stored, version 5
        // is merged, while 4 or 3 is a repeat or arrived late and leaves the dialogs alone.
        if (record.version < info.version) {
            _globalError = false;
            removeWaitingMatching(u);
            record.version = info.version;
            for (const Dialog& dialog : info.dialogs)
                Rurezizer::BusyLampField::insertDialog(record.dialogs, dialog);
            // Partial reports add up: the record keeps the bound a single report has, in id order.
            if (record.dialogs.size() > static_cast<std::size_t>(Rurezizer::BusyLampField::maxDialogs))
                record.dialogs.resize(static_cast<std::size_t>(Rurezizer::BusyLampField::maxDialogs));
            record.errorCode = EntityErrorCode::NoError();
            // Has to follow the merge, so that dialogs this report brings in as terminated are
            // removed as well.
            dropTerminated(record.dialogs);
        }
        break;
    }
    }
    // Reached by every report that was not refused, including an outdated Partial, so listeners
    // must accept a call without a visible change.
    _notifier.notify();
}

void AgentWithDialogInfo::onEntityError(krel::string_ref entity, EntityErrorCode code) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::string uri = fullEntityUri(entity, _agent.getAccount());
    const std::string_view u = sv(uri);
    // The same bound as for reports: an error for an unknown entity must not grow the cache
    // either.
    if (!findRecord(u) && _records.size() >= maxRecords)
        return;
    EntityRecord& record = findOrCreateRecord(u);
    // Logged before the record is changed, so the entry shows the old version, error and dialogs
    // next to the new code.
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Registration::AgentWithDialogInfo::onEntityError");
        s.add_field("Entity", entity);
        s.add_field("New Error Code", code.to_string());
        s.add_field("Full Entity Uri", uri);
        s.add_field("Record Version", record.version);
        s.add_field("Record Error Code", record.errorCode.to_string());
        s.add_field("Dialog Count", static_cast<std::int64_t>(record.dialogs.size()));
        s.add_field("Dialogs", dialogList(record.dialogs, false));
    }
    std::erase_if(_waiting, [&](const krel::stable_array<char>& w) { return sv(w) == u; });
    // Back to 0, so that the next Partial report counts as newer from version 1 on, even if the
    // numbering starts over.
    record.version = 0;
    record.errorCode = code;
    record.dialogs.clear();
    _notifier.notify();
}

// ---- the lamp query

krel::stable_array<char> AgentWithDialogInfo::pickupCode(const EntityRecord& record,
                                                         const Dialog& ringing) const {
    const Account& account = _agent.getAccount();
    // Without a prefix there is no pickup code, whichever method is set.
    if (account.callPickupPrefix.empty())
        return {};
    // An account that names no method is treated as "prepend".
    const std::string_view method =
        account.callPickupMethod.empty() ? "prepend" : sv(account.callPickupMethod);
    if (method == "prepend") {
        krel::xml::tree uri;
        if (!Sip::parse_uri(uri, record.entityUri.view()))
            return {};
        std::string code(sv(account.callPickupPrefix));
        code += sv(uri.attributes.value_of(krel::string_ref("user")));
        return krel::stable_array<char>(std::string_view(code));
    }
    if (method == "check") {
        krel::xml::tree uri;
        if (!Sip::parse_uri(uri, ringing.localIdentity.view()))
            return {};
        const std::string_view user = sv(uri.attributes.value_of(krel::string_ref("user")));
        // With "check" nothing is added: the ringing dialog's local user is offered only if it
        // already starts with the prefix. For prefix "*8", "*8100" is returned as it is, and "100"
        // gives no code. Any other method gives none either.
        if (user.starts_with(sv(account.callPickupPrefix)))
            return krel::stable_array<char>(user);
    }
    return {};
}

// Answers from the cache alone and sends no request. The entity is rewritten, expanded to a full
// URI and looked up; a record decides the state by its error first and its dialogs second, and
// without a record the monitored entries and the waiting list decide.
AgentWithDialogInfo::QueryResult AgentWithDialogInfo::get(krel::array_const_ref<char> entity) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::string number(entity);
    // The rewriting context is fetched only when there are rules to apply to it.
    if (!_rewriter.rules().empty()) {
        const NumberRewriting::Context context =
            _services.rewritingContext ? _services.rewritingContext(_agent.getAccount().id().view())
                                       : NumberRewriting::Context();
        number = _rewriter.rewrite(sv(number), context).number;
    }
    const Account& account = _agent.getAccount();
    const krel::string uri = fullEntityUri(number.view(), account);
    const std::string_view u = sv(uri);
    const EntityRecord* record = findRecord(u);
    const bool logging = _services.blfLogging && _services.blfLogging();
    if (logging)
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
            s.message("Registration::AgentWithDialogInfo::get");
            s.add_field("Entity", entity);
            s.add_field("Full Entity Uri", uri);
            s.add_field("Global Error", _globalError ? "Yes" : "No");
            s.add_field("Have Record", record ? "Yes" : "No");
            if (record) {
                s.add_field("Record Version", record->version);
                s.add_field("Record Error Code", record->errorCode.to_string());
                s.add_field("Dialog Count", static_cast<std::int64_t>(record->dialogs.size()));
                s.add_field("Dialogs", dialogList(record->dialogs, true));
            }
        }

    QueryResult result;
    if (record) {
        // Errors win over dialogs. NotFound keeps its own state even during an account-wide error;
        // every other case here becomes Error.
        if (_globalError || record->errorCode.get() != EntityErrorCode::id::NoError) {
            result.state = record->errorCode.get() == EntityErrorCode::id::NotFound ? BlfState::id::NotFound
                                                                                    : BlfState::id::Error;
        } else if (record->dialogs.empty()) {
            result.state = BlfState::id::Idle;
        } else {
            // Established is the answer unless a dialog says something more specific. The first
            // ringing or do-not-disturb dialog ends the search, so their order in the record
            // decides between the two.
            result.state = BlfState::id::Established;
            for (const Dialog& dialog : record->dialogs) {
                // Early rings in either direction, but Proceeding rings only for the recipient. A
                // Proceeding dialog that the entity itself started therefore shows Established.
                const bool ringing =
                    dialog.state == DialogState::Early || (dialog.state == DialogState::Proceeding &&
                                                           dialog.direction == DialogDirection::Recipient);
                if (ringing) {
                    result.state = BlfState::id::Ringing;
                    // The code is built from the dialog that rings, since "check" reads that
                    // dialog's local identity.
                    result.callPickupUri = pickupCode(*record, dialog);
                    break;
                }
                // The state is recognised by this exact display text; a different case or wording
                // leaves the lamp Established.
                if (sv(dialog.remoteDisplay) == "Do Not Disturb") {
                    result.state = BlfState::id::DoNotDisturb;
                    break;
                }
            }
        }
    } else {
        bool monitored = false;
        // The entries are read from the account and expanded on each query, and compared as whole
        // URIs, while the record lookup above was loose.
        for (const auto& entry : monitoredEntries(account))
            if (sv(fullEntityUri(entry.view(), account)) == u) {
                monitored = true;
                break;
            }
        // An entity that is not monitored stays Unknown even during an account-wide error, because
        // no report about it was expected.
        if (!monitored)
            result.state = BlfState::id::Unknown;
        else if (_globalError)
            result.state = BlfState::id::Error;
        else if (sortedContains(_waiting, u))
            result.state = BlfState::id::WaitingForFirstStatusUpdate;
        else
            result.state = BlfState::id::Idle;
    }
    // Written whether or not lamp logging is switched on; that switch only controls the detailed
    // record dump above.
    if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) {
        s.message("Registration::AgentWithDialogInfo::get\nBlf query outcome:");
        s.add_field("Entity", entity);
        s.add_field("Full Entity Uri", uri);
        s.add_field("Blf State", result.state.to_string());
        s.add_field("Call Pickup Uri", result.callPickupUri);
    }
    return result;
}

} // namespace Registrator
