// The SDK API service.
//
// Registration (SDK module, platform ContextFree stage): under SdkApiService.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/SDK/SdkApiService.h"

#include <memory>

namespace Rurezizer {

class SdkApiService_Impl final : public SdkApiService {
public:
    SdkApiService_Impl();
    // Deletes the facade before the front end it refers to.
    ~SdkApiService_Impl() override;

    static void registerService(krel::service_collection& bundle);

    // SdkApiService
    void createInstance() override;
    Implementation* instance() override;
    void destroyInstance() override;
    bool hasInstance() override;
    Preferences* createPreferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides) override;
    Preferences* preferences() override;

private:
    std::unique_ptr<Implementation> _instance;
    std::unique_ptr<Preferences> _preferences;
};

} // namespace Rurezizer
