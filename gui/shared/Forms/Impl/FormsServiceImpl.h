// The forms service over the factory registry service. At start it takes the registry and, as the
// baseline, the form definition files that come with the application (the bundled assets' form
// files; the desktop ships none); overlays arrive through setOverlay.
//
// Registration: ContextFree stage, by the GUI module's registrar, under FormsService.
// Dependencies: FormsFactoryRegistryService and BundledAssets::BundledAssetsService (weak; without
// the assets service the baseline is empty).
//
// Thread: the main thread.
#pragma once

#include "gui/shared/Forms/FormsFactoryRegistryService.h"
#include "gui/shared/Forms/FormsService.h"
#include "gui/shared/Forms/input/CongregationData.h"
#include "krel_array_map.h"

namespace Rurezizer::BundledAssets {
class BundledAssetsService;
}

namespace Forms {

class FormsServiceImpl final : public FormsService {
public:
    static void registerService(krel::service_collection& bundle);

    // FormsService
    krel::optional<FormsModel> getFormsModel() override;
    krel::optional<FormsPage> getPage(const PageRequest& request) override;
    krel::optional<FormsPage> getPage(krel::string_ref path) override;
    void setOverlay(OverlaySource source, krel::array<InputFile> files) override;

    // The application's own definition files (the baseline), replacing what was there.
    void setBaseline(krel::array<InputFile> files);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    void ensureOutput();
    Input::Congregation::CongregationOutput buildOutput() const;

    krel::optional<Input::Congregation::CongregationOutput> _cachedOutput;
    krel::shared_ptr<FormsFactoryRegistry> _factoryRegistry;
    krel::weak_ptr<FormsFactoryRegistryService> _factoryRegistryService;
    krel::weak_ptr<Rurezizer::BundledAssets::BundledAssetsService> _assetsService;
    krel::array<InputFile> _baselineInputs;
    krel::array_map<std::int32_t, krel::array<InputFile>> _overlayInputs;
};

} // namespace Forms
