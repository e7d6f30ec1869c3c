/*
 * Keeps a flat list of account records in step with the settings and answers account queries.
 * Dependencies must be acquired before services_started, which subscribes to the settings' owner;
 * its notifications then change _accounts and _defaultAccountId and are passed on through the
 * producers. Kind, flags and properties are read from the records, while getAccount fetches the
 * full tree from the settings. Saving goes out through the context service and does not touch the
 * records itself.
 */
#include "shared/Account/Impl/AccountServiceImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Context/ContextFunctionsService.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"

namespace Rurezizer::Account {

AccountServiceImpl::AccountServiceImpl() {
    // An empty id stands for "no default account", the same meaning the look-ups give to an empty
    // _defaultAccountId.
    _defaultAccountIdProducer.next(krel::stable_array<char>());
}

AccountServiceImpl::~AccountServiceImpl() = default;

void AccountServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AccountServiceImpl, AccountService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<AccountServiceImpl>()); }));
}

void AccountServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // Both services are locked at the point of use, and a failed lock ends that operation quietly.
    _prefKeySettings = resolver->resolve<PreferenceKeys::PrefKeySettingsService>();
    _contextFunctions = resolver->resolve<ContextFunctionsService>();
}

void AccountServiceImpl::services_started() {
    const auto prefKeySettings = _prefKeySettings.lock();
    if (!prefKeySettings)
        return;
    try {
        // A plain pointer to an object this service does not own. Null means there are no
        // settings, and the code that reads through it tests for that first.
        _settings = prefKeySettings->accountStateOwner();
    } catch (const krel::exception& e) {
        // The settings report why they cannot be made when the context loads them; until then the
        // service has nothing to follow.
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Account service cannot follow the settings");
            s.add_field("exception", e.to_string());
        }
        _settings = nullptr;
    }
    if (!_settings)
        return;
    // The callbacks capture a bare this, so the subscriptions handed to add must not outlive the
    // service.
    add(_settings->addActiveAccountObserver(
        [this](const krel::stable_array<char>& previous, const krel::stable_array<char>& current) {
            onActiveAccountChanged(previous, current);
        }));
    add(_settings->addAccountsAddedObserver([this](const krel::array<int>& indexes) { onAccountsAdded(indexes); }));
    add(_settings->addAccountRemovedObserver([this](const krel::stable_array<char>& id) { onAccountRemoved(id); }));
    add(_settings->addAccountChangedObserver([this](int index) { onAccountChanged(index); }));
}

// ---- look-ups

const AccountServiceImpl::SimpleAccount* AccountServiceImpl::findRecordById(krel::array_const_ref<char> id) const noexcept {
    // The result points into _accounts and is good only until the list or that record changes; use
    // it at once rather than storing it.
    for (const SimpleAccount& record : _accounts)
        if (record.id.view() == id)
            return &record;
    return nullptr;
}

const AccountServiceImpl::SimpleAccount* AccountServiceImpl::findRecord(const AccountSelector& account) const noexcept {
    // Must stay first: a valueless variant would fall through to std::get below, which throws, and
    // an exception leaving a noexcept function ends the program.
    if (account.valueless_by_exception())
        return nullptr;
    // An empty default id answers null here, so it cannot match a record whose own id happens to
    // be empty.
    if (std::holds_alternative<DefaultAccountMarker>(account))
        return _defaultAccountId.empty() ? nullptr : findRecordById(_defaultAccountId.view());
    if (const auto* text = std::get_if<krel::string>(&account))
        return findRecordById(text->view());
    return findRecordById(std::get<krel::stable_array<char>>(account).view());
}

// Unlike findRecord, this does not check that the account exists. An id given as text comes back
// as it is, and an empty result means that no default is set or the selector holds no value.
krel::optional<krel::stable_array<char>> AccountServiceImpl::lookupId(const AccountSelector& account) const {
    if (account.valueless_by_exception())
        return krel::optional<krel::stable_array<char>>();
    if (std::holds_alternative<DefaultAccountMarker>(account))
        return _defaultAccountId.empty() ? krel::optional<krel::stable_array<char>>()
                                         : krel::optional<krel::stable_array<char>>(_defaultAccountId);
    if (const auto* text = std::get_if<krel::string>(&account))
        return krel::stable_array<char>(text->view());
    return std::get<krel::stable_array<char>>(account);
}

krel::array<krel::stable_array<char>> AccountServiceImpl::getAccountIds(AccountFilter filter) {
    krel::array<krel::stable_array<char>> ids;
    for (const SimpleAccount& record : _accounts)
        if (admits(filter, record))
            ids.push_back(record.id);
    return ids;
}

std::int32_t AccountServiceImpl::getAccountCount(AccountFilter filter) {
    // Counting the ids keeps this number and getAccountIds in agreement for every filter, at the
    // price of building the list.
    return getAccountIds(filter).size();
}

krel::optional<krel::stable_array<char>> AccountServiceImpl::getAccountId(const AccountSelector& account) {
    if (std::holds_alternative<DefaultAccountMarker>(account))
        return _defaultAccountId.empty() ? krel::optional<krel::stable_array<char>>()
                                         : krel::optional<krel::stable_array<char>>(_defaultAccountId);
    return AccountService::getAccountId(account);
}

krel::optional<Kind> AccountServiceImpl::getAccountKind(const AccountSelector& account) {
    const SimpleAccount* record = findRecord(account);
    return record ? krel::optional<Kind>(record->kind) : krel::optional<Kind>();
}

const Xml* AccountServiceImpl::getAccount(const AccountSelector& account) const {
    if (!_settings)
        return nullptr;
    const krel::optional<krel::stable_array<char>> id = lookupId(account);
    if (!id)
        return nullptr;
    // The cast selects the owner's const overload. The answer comes from the settings rather than
    // the records, so the two can differ until a notification has been handled.
    return static_cast<const ::PreferenceKeys::AccountStateOwner*>(_settings)->accountById(id->view());
}

Xml* AccountServiceImpl::getAccount(const AccountSelector& account) {
    if (!_settings)
        return nullptr;
    const krel::optional<krel::stable_array<char>> id = lookupId(account);
    if (!id)
        return nullptr;
    // The non-const overload hands out the stored tree itself, so changes a caller makes go
    // straight into the settings' data.
    return _settings->accountById(id->view());
}

krel::shared_ptr<const Xml> AccountServiceImpl::getAccountSettings(const AccountSelector& account) {
    // The cast is needed to reach the const getAccount, since a non-const object would otherwise
    // pick the mutable one.
    const Xml* stored = static_cast<const AccountServiceImpl*>(this)->getAccount(account);
    if (!stored)
        return krel::shared_ptr<const Xml>();
    // A copy: the stored tree goes when the settings replace the account, which a caller holding a
    // shared pointer could not see coming.
    return krel::shared_ptr<const Xml>(Mergeable::mergedTreeFromXml(stored->root()).release());
}

bool AccountServiceImpl::isEnabledAccount(const AccountSelector& account) {
    const SimpleAccount* record = findRecord(account);
    // False covers an unknown account as well as a disabled one; getAccountKind can tell them
    // apart, being empty only for an unknown account.
    return record && record->enabled;
}

bool AccountServiceImpl::isImportAccount(const AccountSelector& account) {
    const SimpleAccount* record = findRecord(account);
    return record && record->import;
}

krel::optional<CloudUsername> AccountServiceImpl::getCloudUsername(const AccountSelector&) {
    return krel::optional<CloudUsername>();
}

TypeErasedProp AccountServiceImpl::getTypeErasedProp(krel::string_ref name, PropType type,
                                                     const AccountSelector& account) {
    const SimpleAccount* record = findRecord(account);
    return record ? convertProp(*record, name, type) : TypeErasedProp();
}

krel::optional<TypeErasedPropPack> AccountServiceImpl::getTypeErasedProps(const krel::array<krel::string_ref>& names,
                                                                          const krel::array<PropType>& kinds,
                                                                          const AccountSelector& account) {
    const SimpleAccount* record = findRecord(account);
    // An empty optional means the account is unknown, so a caller can tell that from a pack for an
    // account that exists.
    return record ? krel::optional<TypeErasedPropPack>(propPack(*record, names, kinds))
                  : krel::optional<TypeErasedPropPack>();
}

krel::array<TypeErasedPropPack> AccountServiceImpl::getTypeErasedPropsFromAccounts(
    const krel::array<krel::string_ref>& names, const krel::array<PropType>& kinds, AccountFilter filter) {
    // Packs carry list order, the same order getAccountIds gives for the same filter, so the two
    // results line up as long as the records have not changed between the calls.
    krel::array<TypeErasedPropPack> packs;
    for (const SimpleAccount& record : _accounts)
        if (admits(filter, record))
            packs.push_back(propPack(record, names, kinds));
    return packs;
}

// ---- saving

bool AccountServiceImpl::saveAccount(Xml& account) {
    const auto functions = _contextFunctions.lock();
    if (!functions)
        return false;
    try {
        // The argument is mutable because saving may write into it; the id read below relies on
        // that.
        functions->saveAccount(account);
    } catch (const krel::exception& e) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Account could not be saved");
            s.add_field("accountId", Mergeable::nodeId(account.root()));
            s.add_field("exception", e.to_string());
        }
        return false;
    }
    // The context does nothing while none exists; only the settings can tell whether the account
    // arrived. The tree carries the id the settings gave it.
    const krel::stable_array<char>& id = Mergeable::nodeId(account.root());
    // A save that did not throw still counts as failed when there are no settings, the tree has no
    // id, or the settings do not know that id.
    return _settings && !id.empty() &&
           static_cast<const ::PreferenceKeys::AccountStateOwner*>(_settings)->accountById(id.view()) != nullptr;
}

void AccountServiceImpl::updateAccountSettings(const Xml& settings) {
    // saveAccount may write to its argument, so it works on a copy and the caller's const tree
    // stays as it was. The result is dropped, which leaves the caller without any sign of failure.
    const krel::auto_ptr<Xml> copy = Mergeable::mergedTreeFromXml(settings.root());
    (void)saveAccount(*copy);
}

// ---- the settings' notifications

AccountServiceImpl::ChangeEvents AccountServiceImpl::changeEvents(const krel::stable_array<char>* changedId,
                                                                  std::int32_t firstNew) const {
    // Builds one event for each record, changed or not, so subscribers get the whole list every
    // time. A record is flagged by position from firstNew on, or by an id equal to changedId. With
    // three records and firstNew 2 only the third is flagged; passing the list size flags none by
    // position.
    ChangeEvents events;
    events.reserve(_accounts.size());
    for (std::int32_t i = 0; i < _accounts.size(); ++i) {
        const SimpleAccount& record = _accounts[i];
        const bool changed = i >= firstNew || (changedId && record.id.view() == changedId->view());
        // The event points at the record inside _accounts, so it must not be kept after the list
        // changes.
        events.push_back(AccountChangeEvent{changed, &record});
    }
    return events;
}

void AccountServiceImpl::onActiveAccountChanged(const krel::stable_array<char>&, const krel::stable_array<char>& current) {
    // Stored before anything is published, so a subscriber that asks for the default account
    // during delivery already gets the new one.
    _defaultAccountId = current;
    _defaultAccountIdProducer.next(current);
    // The pointer is null when there is no active account, and also when its record has not been
    // added yet.
    _defaultAccountProducer.next(current.empty() ? nullptr : findRecordById(current.view()));
}

void AccountServiceImpl::onAccountsAdded(const krel::array<int>& indexes) {
    if (!_settings)
        return;
    // Taken before appending, so it is the index of the first new record: with five records
    // present, new ones start at 5.
    const std::int32_t firstNew = _accounts.size();
    for (const int index : indexes) {
        // An index outside the settings' present range is skipped. The event still goes out
        // afterwards, even if no record was added.
        if (index < 0 || index >= _settings->accountCount())
            continue;
        SimpleAccount record;
        record.rebuild(static_cast<const ::PreferenceKeys::AccountStateOwner*>(_settings)->accountAt(index).root());
        _accounts.push_back(std::move(record));
    }
    _accountChangeProducer.next(changeEvents(nullptr, firstNew));
}

void AccountServiceImpl::onAccountRemoved(const krel::stable_array<char>& id) {
    // Closes the gaps in place and keeps the order. Removing B from A, B, C, D moves C to index 1
    // and D to index 2; kept ends at 3, and erase_back drops the one left-over slot.
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _accounts.size(); ++i) {
        if (_accounts[i].id.view() == id.view())
            continue;
        // Records before the first removed one are already in place, and this avoids moving a
        // record onto itself.
        if (kept != i)
            _accounts[kept] = std::move(_accounts[i]);
        ++kept;
    }
    _accounts.erase_back(_accounts.size() - kept);
    // No record is flagged, as the list size is passed for firstNew; subscribers see a removal by
    // the account's absence from the list.
    _accountChangeProducer.next(changeEvents(nullptr, _accounts.size()));
}

void AccountServiceImpl::onAccountChanged(int index) {
    if (!_settings || index < 0 || index >= _settings->accountCount())
        return;
    // A copy: a subscriber may change the settings while the change is delivered.
    const krel::xml::tree root = static_cast<const ::PreferenceKeys::AccountStateOwner*>(_settings)->accountAt(index).root();
    const krel::stable_array<char> id = root.attributes.value_of("id");
    SimpleAccount* last = nullptr;
    for (SimpleAccount& record : _accounts)
        if (record.id.view() == id.view())
            last = &record;
    // An account without a record here is ignored, and nothing is published for it.
    if (!last)
        return;
    // Rebuilt in place before publishing, so the events already point at the new content.
    last->rebuild(root);
    _accountChangeProducer.next(changeEvents(&id, _accounts.size()));
    // The default id is still the same but its record has new content, so subscribers to the
    // default account need telling separately.
    if (id.view() == _defaultAccountId.view()) {
        // Looked up again: a subscriber of the change may have changed the list meanwhile.
        const SimpleAccount* record = nullptr;
        for (const SimpleAccount& r : _accounts)
            if (r.id.view() == id.view())
                record = &r;
        // Null if a subscriber caused the account to be removed during the delivery above.
        _defaultAccountProducer.next(record);
    }
}

} // namespace Rurezizer::Account
