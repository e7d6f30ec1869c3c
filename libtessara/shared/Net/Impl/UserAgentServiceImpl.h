// The user agent service over the runtime information, the placeholder service, the SDK shared key set
// and the initial-context settings.
//
// Template: while the key set has loaded, userAgentOverride when not empty, else that key's default
// when not empty, else the built-in text; before that, the initial-context settings' user agent when
// they give one, else the built-in text. A gone placeholder service leaves the template unresolved; a
// gone runtime-information service leaves the built-in text's values empty (both are registered in
// every configuration, so neither happens outside a broken one).
//
// Registered (by the SDK module) under Net::UserAgentService in the ContextFree stage.
//
// Thread: the calling thread; no mutable state.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/Context/InitialContextSettingsService.h"
#include "shared/Net/UserAgentService.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Net {

class UserAgentServiceImpl final : public UserAgentService {
public:
    static void registerService(krel::service_collection& bundle);

    // UserAgentService
    krel::string getUserAgent(const Account::AccountSelector& account, bool maskSecrets) override;
    krel::string getUserAgentForAccount(const krel::xml::tree& account, bool maskSecrets) override;
    krel::string getDefaultUserAgent() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::string chooseTemplate();
    krel::string resolve(Placeholders::Request& request, bool maskSecrets);

    krel::weak_ptr<Runtime::RuntimeInfoService> _runtime;
    krel::weak_ptr<Placeholders::PlaceholdersService> _placeholders;
    krel::weak_ptr<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>> _keys;
    krel::weak_ptr<InitialContext::SettingsService> _initialSettings;
};

} // namespace Rurezizer::Net
