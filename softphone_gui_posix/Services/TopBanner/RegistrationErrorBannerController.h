// Keeps the top banner's registration type (TopBanner::Type::RegistrationFailed) in step with the
// accounts' registrations: while at least one account is in the error state and the machine has a
// network, the banner shows a text naming the failing accounts, in the order they failed; when the
// last one recovers (Registered, or Unauthorized, which the password notice handles) or the network
// goes, the banner is withdrawn and the network banner takes over.
//
// The text comes from the text provider, called with the failing ids each time that list changes; a
// text equal to the one shown before is not shown again. The controller is not a service: the main
// window makes one while it builds itself and it lives as long as the window. It hears registration
// changes as a DirizivDelegate; the list of every enabled account's state is read again from the
// account service and the registration reader before each change is told. Its destructor withdraws
// the banner it shows.
//
// Thread: the GUI thread; the SDK's belts and delegate notices arrive there.
#pragma once

#include "Rurezizer/Delegates/DirizivDelegate.h"
#include "krel_array.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <QString>

#include <cstdint>

namespace Rurezizer {

namespace Account {
class AccountService;
}
class NetworkStatusService;
class TopBannerService;

class RegistrationErrorBannerController : public DirizivDelegate, public krel::enable_handle2_disposer {
public:
    // The registration states it tells apart (Registrator::State::Type's values).
    static constexpr std::int32_t registeredState = 5;
    static constexpr std::int32_t unauthorizedState = 7;
    static constexpr std::int32_t errorState = 8;

    using TextProvider = krel::callback<krel::belts::belt<QString>(const krel::array<krel::string>& accountIds)>;
    // An account's registration state now; none when nothing can tell.
    using RegistrationReader = krel::callback<krel::optional<std::int32_t>(krel::string_ref accountId)>;

    struct Dependencies {
        krel::weak_ptr<TopBannerService> banners;
        krel::weak_ptr<NetworkStatusService> network;
        krel::weak_ptr<Account::AccountService> accounts;
        RegistrationReader registrationState;
        TextProvider textProvider;

        // The registry's services and the SDK facade's registration states.
        static Dependencies fromRegistry(TextProvider textProvider);
    };

    // One enabled account's registration; none when its agent has not said.
    struct AccountState {
        krel::string accountId;
        krel::optional<std::int32_t> state;
    };

    // Subscribes, when the services exist, to the enabled accounts (the list of states is made again
    // at each change) and to the network type.
    explicit RegistrationErrorBannerController(Dependencies dependencies);
    ~RegistrationErrorBannerController() override;

    // The accounts in error, in failing order, and those the shown text was made for.
    const krel::array<krel::string>& failingAccounts() const noexcept { return _failing; }
    const krel::array<krel::string>& shownAccounts() const noexcept { return _shown; }

    // The list of every enabled account's state, in the account service's order.
    void onRegistrationStates(const krel::array<AccountState>& states);
    void onRegistrationStateChanged(krel::string_ref accountId, std::int32_t state);
    void onNetworkTypeChanged(std::int32_t networkType);

    // DirizivDelegate
    void dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) override;

private:
    bool networkPresent() const;
    bool isListed(krel::string_ref accountId) const;
    void addFailing(krel::string_ref accountId);
    void removeFailing(krel::string_ref accountId);
    void refreshStates();
    void updateBanner();

    Dependencies _dependencies;
    krel::array<AccountState> _states;
    krel::array<krel::string> _failing;
    krel::array<krel::string> _shown;
    // Last: released first, so no text arrives while the rest goes.
    krel::handle2 _textSubscription;
};

} // namespace Rurezizer
