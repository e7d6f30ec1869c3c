// ContentModerationService over the do-not-disturb service's service-wide plan (read again before
// every operation; written back whole through the service, then the settings store is saved, which
// replaces its file atomically), the SDK event bus (SettingsChanged after each change) and the stored
// contacts (none until the contact storage comes; `Environment::findContact`).
//
// Blocking a user whose addresses are all blocked adds nothing, unblocking removes every entry that
// lists one of the user's addresses, and a reference to a contact nobody stores blocks nothing (a
// Warning says so): an entry without contacts would block nobody and never be found again.
//
// Registration: the GUI module's ContextBound stage. Thread: the main thread; no lock.
#pragma once

#include "gui/shared/ContentModeration/ContentModerationService.h"

#include "krel_shared_ptr.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::Dnd {
class Service;
}
namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Rurezizer {

class DndDataManager;

class ContentModerationServiceImpl final : public ContentModerationService {
public:
    struct StoredContact {
        krel::string displayName;
        // The contact's "tel" entries, in order.
        krel::array<krel::string> phones;
    };
    struct Environment {
        krel::callback<krel::optional<StoredContact>(const ContactReference&)> findContact;
        // Posts SettingsChanged on the SDK event bus.
        krel::callback<void()> announce;
    };

    static constexpr char blockedUserComment[] = "_blocked_user";

    static void registerService(krel::service_collection& bundle);
    static Environment defaultEnvironment();

    explicit ContentModerationServiceImpl(Environment environment = defaultEnvironment());

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // ContentModerationService
    BlockResult blockUser(const User& user) override;
    bool unblockUser(const User& user) override;
    bool isUserBlocked(const User& user) override;
    krel::string moderationUrl(Action action, const krel::optional<User>& user,
                               const krel::array<std::pair<krel::string, krel::string>>& extra) override;
    krel::handle2 onBlockedUsersChanged(krel::callback<void()> listener) override;

private:
    bool reload(DndDataManager& plan);
    bool store(const DndDataManager& plan);
    krel::array<krel::string> addressesOf(const User& user);

    Environment _environment;
    krel::weak_ptr<Dnd::Service> _dnd;
    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _settings;
    WeakCallbackList<void()> _listeners;
};

} // namespace Rurezizer
