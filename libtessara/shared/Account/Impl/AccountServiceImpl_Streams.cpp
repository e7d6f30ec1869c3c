// The account service's streams, composed anew for each call from its three producers.
#include "shared/Account/Impl/AccountServiceImpl.h"

namespace Rurezizer::Account {

namespace {

using Id = krel::stable_array<char>;
using IdList = krel::array<Id>;
using OptionalId = krel::optional<Id>;

OptionalId presentId(const Id& id) {
    return id.empty() ? OptionalId() : OptionalId(id);
}

bool sameIds(const IdList& a, const IdList& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (a[i].view() != b[i].view())
            return false;
    return true;
}

bool samePacks(const krel::array<TypeErasedPropPack>& a, const krel::array<TypeErasedPropPack>& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// The owned copies of a request, so that the caller's buffers may go once the call returns.
struct PropRequest {
    krel::array<krel::stable_array<char>> names;
    krel::array<PropType> kinds;

    PropRequest(const krel::array<krel::string_ref>& requested, const krel::array<PropType>& requestedKinds)
        : kinds(requestedKinds) {
        for (const krel::string_ref& name : requested)
            names.push_back(krel::stable_array<char>(name));
    }

    TypeErasedPropPack pack(const AccountRecord& record) const {
        TypeErasedPropPack result;
        result.accountId = record.id;
        for (std::int32_t i = 0; i < names.size(); ++i)
            result.props.push_back(convertProp(record, names[i].view(), i < kinds.size() ? kinds[i] : PropType(-1)));
        return result;
    }
};

} // namespace

krel::belts::belt<const AccountServiceImpl::SimpleAccount*>
AccountServiceImpl::getAccountChangedBelt(const AccountSelector& account) {
    using Record = const SimpleAccount*;
    if (account.valueless_by_exception())
        return krel::belts::empty<Record>();
    if (std::holds_alternative<DefaultAccountMarker>(account))
        return _defaultAccountProducer.start_with(findRecord(account));
    const Id id = std::holds_alternative<krel::string>(account) ? Id(std::get<krel::string>(account).view())
                                                                : std::get<Id>(account);
    ChangeEvents snapshot = changeEvents(&id, _accounts.size());
    const auto holdsId = [id](const ChangeEvents& events) {
        for (const AccountChangeEvent& event : events)
            if (event.account->id.view() == id.view())
                return true;
        return false;
    };
    const auto changedRecord = [id](const ChangeEvents& events) -> Record {
        for (const AccountChangeEvent& event : events)
            if (event.account->id.view() == id.view())
                return event.changed ? event.account : nullptr;
        return nullptr;
    };
    krel::belts::belt<Record> followed =
        _accountChangeProducer.start_with(std::move(snapshot))
            .take_while(holdsId)
            .filter([changedRecord](const ChangeEvents& events) { return changedRecord(events) != nullptr; })
            .map(changedRecord);
    return krel::belts::concat(followed, krel::belts::just<Record>(Record(nullptr)));
}

krel::belts::belt<OptionalId> AccountServiceImpl::getAccountIdOnBelt(const AccountSelector& account) {
    if (account.valueless_by_exception())
        return krel::belts::empty<Id>().map(presentId);
    if (std::holds_alternative<DefaultAccountMarker>(account))
        return _defaultAccountIdProducer.map(presentId);
    const Id id = std::holds_alternative<krel::string>(account) ? Id(std::get<krel::string>(account).view())
                                                                : std::get<Id>(account);
    return krel::belts::just<Id>(id).map(presentId);
}

krel::belts::belt<IdList> AccountServiceImpl::getAccountIdsOnBelt(AccountFilter filter) {
    const krel::weak_ptr<AccountServiceImpl> self = weak_from_this();
    return _accountChangeProducer.start_with(ChangeEvents())
        .map([self, filter](const ChangeEvents&) {
            const krel::shared_ptr<AccountServiceImpl> service = self.lock();
            return service ? service->getAccountIds(filter) : IdList();
        })
        .distinct_until_changed(sameIds);
}

krel::belts::belt<TypeErasedProp> AccountServiceImpl::getTypeErasedPropOnBelt(krel::string_ref name, PropType type,
                                                                              const AccountSelector& account) {
    const krel::stable_array<char> owned(name);
    return getAccountChangedBelt(account)
        .map([owned, type](const SimpleAccount* record) {
            return record ? convertProp(*record, owned.view(), type) : TypeErasedProp();
        })
        .distinct_until_changed();
}

krel::belts::belt<krel::optional<TypeErasedPropPack>>
AccountServiceImpl::getTypeErasedPropsOnBelt(const krel::array<krel::string_ref>& names,
                                             const krel::array<PropType>& kinds, const AccountSelector& account) {
    const PropRequest request(names, kinds);
    return getAccountChangedBelt(account)
        .map([request](const SimpleAccount* record) {
            return record ? krel::optional<TypeErasedPropPack>(request.pack(*record))
                          : krel::optional<TypeErasedPropPack>();
        })
        .distinct_until_changed();
}

krel::belts::belt<krel::array<TypeErasedPropPack>>
AccountServiceImpl::getTypeErasedPropsFromAccountsOnBelt(const krel::array<krel::string_ref>& names,
                                                         const krel::array<PropType>& kinds, AccountFilter filter) {
    const krel::weak_ptr<AccountServiceImpl> self = weak_from_this();
    const PropRequest request(names, kinds);
    return _accountChangeProducer.start_with(ChangeEvents())
        .map([self, request, filter](const ChangeEvents&) {
            krel::array<TypeErasedPropPack> packs;
            const krel::shared_ptr<AccountServiceImpl> service = self.lock();
            if (!service)
                return packs;
            for (const SimpleAccount& record : service->_accounts)
                if (admits(filter, record))
                    packs.push_back(request.pack(record));
            return packs;
        })
        .distinct_until_changed(samePacks);
}

krel::belts::belt<krel::optional<CloudUsername>> AccountServiceImpl::getCloudUsernameOnBelt(const AccountSelector&) {
    return krel::belts::just<krel::optional<CloudUsername>>(krel::optional<CloudUsername>());
}

} // namespace Rurezizer::Account
