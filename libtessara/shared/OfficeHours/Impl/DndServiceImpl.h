// The do-not-disturb service over the SDK's preference keys, the account service and the two
// remote-account services (see DndService.h for the rules).
//
// The four services are resolved as weak references when the registry resolves dependencies and
// locked for one call at a time; an operation whose service is gone answers as if that input were
// unknown (no switch, no account, no server state, no preference keys) and changes nothing there.
// The service-wide plan exists from start-up on and is refilled from the preference "doNotDisturb"
// through its value stream.
//
// Thread: the main thread of the core message loop (checked in debug builds); no lock.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/BroadSoft/BroadSoftRemoteAccountService.h"
#include "shared/MetaSwitch/MetaSwitchRemoteAccountService.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"

namespace Rurezizer::Dnd {

class ServiceImpl final : public Service,
                          public virtual krel::service_base,
                          public krel::enable_handle2_disposer,
                          public krel::enable_shared_from_this<ServiceImpl> {
public:
    ServiceImpl();
    ~ServiceImpl() override;

    // Adds the definition (interface Service) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // Service
    CheckResult checkIncomingEvent(const DndWeekTime& moment,
                                   const EventHistory::EventPointer<EventHistory::Event>& event) override;
    bool isDndActive(Filter filter) override;
    bool isDndActive(const Account::AccountSelector& account, Filter filter) override;
    bool isImmediateDndActive(Filter filter) override;
    bool isImmediateDndActive(const Account::AccountSelector& account, Filter filter) override;
    void setImmediateDnd(bool enabled) override;
    void setImmediateDnd(const Account::AccountSelector& account, bool enabled) override;
    bool toggleImmediateDnd() override;
    bool toggleImmediateDnd(const Account::AccountSelector& account) override;
    krel::array<AccountWithDnd> getAccountsWithDnd(Filter filter) override;
    krel::belts::belt<bool> isDndActiveOnBelt(Filter filter) override;
    krel::belts::belt<bool> isDndActiveOnBelt(const Account::AccountSelector& account, Filter filter) override;
    krel::belts::belt<bool> isImmediateDndActiveOnBelt(Filter filter) override;
    krel::belts::belt<bool> isImmediateDndActiveOnBelt(const Account::AccountSelector& account, Filter filter) override;
    krel::belts::belt<krel::array<AccountWithDnd>> getAccountsWithDndOnBelt(Filter filter) override;
    krel::belts::belt<krel::optional<krel::xml::tree>>
    getAccountDnDPlanOnBelt(const Account::AccountSelector& account) const override;
    DndDataManager* getDndDataManager() override { return _globalPlan.get(); }
    krel::belts::belt<DndDataManager*> getDndDataManagerOnBelt() override { return _planProducer.as_belt(); }
    krel::xml::tree getGlobalDndPlan() override;
    krel::belts::belt<krel::xml::tree> getGlobalDndPlanOnBelt() override;
    void setGlobalDndPlan(const krel::xml::tree& plan) override;
    krel::optional<krel::xml::tree> getAccountDnDPlan(const Account::AccountSelector& account) override;
    void setAccountDnDPlan(const Account::AccountSelector& account, const krel::xml::tree& plan) override;

    // The immediate verdict of an account: nothing when the switches do not decide.
    krel::optional<bool> getImmediateDnd(const Account::AccountSelector& account, Filter filter);
    // The account's own switch; false when it has none or is not known.
    bool isImmediateDndActiveLocal(const Account::AccountSelector& account);
    // The streams of the two verdicts above: only changes. The plan verdict is true or no value.
    krel::belts::belt<krel::optional<bool>> getDndPlanOnBelt(const Account::AccountSelector& account, Filter filter);
    krel::belts::belt<krel::optional<bool>> getImmediateDndOnBelt(const Account::AccountSelector& account,
                                                                  Filter filter);
    // Refills the service-wide plan from the preference's document and announces it again.
    void onGlobalDndPlanChanged(const krel::xml::tree& document);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // The application-wide verdict made of the default account's.
    krel::belts::belt<bool> applicationOrDefaultAccount(krel::belts::belt<bool> defaultAccountVerdict);
    void updateAccountImmediateDnd(const Account::AccountSelector& account, bool enabled);
    krel::belts::belt<bool> isImmediateDndActiveLocalOnBelt(const Account::AccountSelector& account) const;

    krel::weak_ptr<PreferenceKeys::LibtessaraPrefKeyService> _preferences;
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<BroadSoft::BroadSoftRemoteAccountService> _broadSoft;
    krel::weak_ptr<MetaSwitch::MetaSwitchRemoteAccountService> _metaSwitch;
    // The producer hands out the plan's address, so it is released before the plan is deleted.
    krel::auto_ptr<DndDataManager> _globalPlan;
    krel::belts::stateful_producer<DndDataManager*> _planProducer;
    // The plan streams' shared 5-second tick: one timer on the default message loop from the first
    // subscription on, whatever the number of streams.
    krel::belts::belt<std::int32_t> _tick;
    [[no_unique_address]] krel::sequence_checker _sequence;
};

} // namespace Rurezizer::Dnd
