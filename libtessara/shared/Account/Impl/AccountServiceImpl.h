// The account service over the settings file's account list.
//
// The service mirrors the list by the settings' four notifications (accounts added, one changed, one
// removed, a new active account), which it subscribes to once every service has started, and keeps
// its own records in the order in which the settings announced the accounts (not the settings' own
// order). Every change is pushed onto three producers: one change-event array per change of the
// list, the default account's record when it or the default changes, and the default id. The
// streams are composed anew for each call from those producers (AccountServiceImpl_Streams.cpp).
//
// Record pointers in change events and on the default-account producer point into the service's
// list and are valid only while that delivery runs; a stream must be subscribed in the turn in which
// it was built, since the per-account stream takes its snapshot when it is called.
//
// Registration (SDK module, ContextFree stage): under AccountService. Dependencies: the preference
// key settings service and the context-functions service.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Account/AccountProps.h"
#include "shared/Account/AccountService.h"

namespace PreferenceKeys {
class AccountStateOwner;
}
namespace Rurezizer {
class ContextFunctionsService;
}
namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Rurezizer::Account {

class AccountServiceImpl : public AccountService,
                           public virtual krel::service_base,
                           public krel::enable_handle2_disposer,
                           public krel::enable_shared_from_this<AccountServiceImpl> {
public:
    using SimpleAccount = AccountRecord;

    struct AccountChangeEvent {
        // This account was added or modified by the change.
        bool changed = false;
        const SimpleAccount* account = nullptr;
    };
    using ChangeEvents = krel::array<AccountChangeEvent>;

    // Empty list, empty default id, the three producers; subscribes to nothing yet.
    AccountServiceImpl();
    ~AccountServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Subscribes to the settings' account notifications. Without the settings service, or when the
    // settings object cannot be made (logged), the service stays empty.
    void services_started() override;

    // AccountService
    krel::array<krel::stable_array<char>> getAccountIds(AccountFilter filter) override;
    krel::shared_ptr<const Xml> getAccountSettings(const AccountSelector& account) override;
    void updateAccountSettings(const Xml& settings) override;
    TypeErasedProp getTypeErasedProp(krel::string_ref name, PropType type, const AccountSelector& account) override;
    krel::optional<krel::stable_array<char>> getAccountId(const AccountSelector& account) override;
    krel::optional<Kind> getAccountKind(const AccountSelector& account) override;
    const Xml* getAccount(const AccountSelector& account) const override;
    Xml* getAccount(const AccountSelector& account) override;
    std::int32_t getAccountCount(AccountFilter filter) override;
    bool isEnabledAccount(const AccountSelector& account) override;
    bool isImportAccount(const AccountSelector& account) override;
    krel::optional<CloudUsername> getCloudUsername(const AccountSelector& account) override;
    [[nodiscard]] bool saveAccount(Xml& account) override;
    krel::optional<TypeErasedPropPack> getTypeErasedProps(const krel::array<krel::string_ref>& names,
                                                          const krel::array<PropType>& kinds,
                                                          const AccountSelector& account) override;
    krel::array<TypeErasedPropPack> getTypeErasedPropsFromAccounts(const krel::array<krel::string_ref>& names,
                                                                   const krel::array<PropType>& kinds,
                                                                   AccountFilter filter) override;
    krel::belts::belt<krel::optional<krel::stable_array<char>>> getAccountIdOnBelt(const AccountSelector& account) override;
    krel::belts::belt<krel::array<krel::stable_array<char>>> getAccountIdsOnBelt(AccountFilter filter) override;
    krel::belts::belt<TypeErasedProp> getTypeErasedPropOnBelt(krel::string_ref name, PropType type,
                                                              const AccountSelector& account) override;
    krel::belts::belt<krel::optional<TypeErasedPropPack>>
    getTypeErasedPropsOnBelt(const krel::array<krel::string_ref>& names, const krel::array<PropType>& kinds,
                             const AccountSelector& account) override;
    krel::belts::belt<krel::array<TypeErasedPropPack>>
    getTypeErasedPropsFromAccountsOnBelt(const krel::array<krel::string_ref>& names,
                                         const krel::array<PropType>& kinds, AccountFilter filter) override;
    krel::belts::belt<krel::optional<CloudUsername>> getCloudUsernameOnBelt(const AccountSelector& account) override;

private:
    // The record the selector names (first in list order), or null.
    const SimpleAccount* findRecord(const AccountSelector& account) const noexcept;
    const SimpleAccount* findRecordById(krel::array_const_ref<char> id) const noexcept;
    // The id the selector names for a storage look-up; none for a valueless selector or an empty
    // default id.
    krel::optional<krel::stable_array<char>> lookupId(const AccountSelector& account) const;
    // Every record in list order; changed: at or after firstNew, or with the id (when given).
    ChangeEvents changeEvents(const krel::stable_array<char>* changedId, std::int32_t firstNew) const;

    // The record of one account as a stream (the base of the per-account streams).
    krel::belts::belt<const SimpleAccount*> getAccountChangedBelt(const AccountSelector& account);

    // Reactions to the settings, each inside the settings operation.
    void onActiveAccountChanged(const krel::stable_array<char>& previous, const krel::stable_array<char>& current);
    void onAccountsAdded(const krel::array<int>& indexes);
    void onAccountRemoved(const krel::stable_array<char>& id);
    void onAccountChanged(int index);

    // Members in the order of their creation; destroyed in reverse, the subscription handles (in the
    // disposer base) last.
    krel::weak_ptr<ContextFunctionsService> _contextFunctions;
    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _prefKeySettings;
    ::PreferenceKeys::AccountStateOwner* _settings = nullptr; // not owned; null until started
    krel::array<SimpleAccount> _accounts;
    krel::stable_array<char> _defaultAccountId;
    krel::belts::stateful_producer<krel::stable_array<char>> _defaultAccountIdProducer;
    krel::belts::producer<const SimpleAccount*> _defaultAccountProducer;
    krel::belts::producer<ChangeEvents> _accountChangeProducer;
};

} // namespace Rurezizer::Account
