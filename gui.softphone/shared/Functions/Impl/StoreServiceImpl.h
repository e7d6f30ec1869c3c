// The function store over the packaged functions input: at start it asks the bundled assets for
// "functions/functions.json" and merges it; without the assets service it logs the Error
// "BundledAssetsService not available", and when the asset cannot be had or fails as a whole the
// Warning "Failed to load bundled functions input data", going on with the empty document. Merging
// logs its steps at Info ("Merging of Functions input", ..., "Total functions: N") and each record
// at Debug ("Adding function: 'ID'", "Overriding function: 'ID'"). Broken records of
// a document are skipped one Warning each (FunctionsFrameworkInputData.h).
//
// The functions and buttons are published as belts once the store has started, and again after
// every load that changed them.
//
// Registration: ContextFree stage, by the softphone GUI module's registrar, under StoreService.
// Dependency: BundledAssets::BundledAssetsService (weak; its absence is logged, not fatal).
//
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/Functions/StoreService.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::BundledAssets {
class BundledAssetsService;
}

namespace Rurezizer::Functions {

class StoreServiceImpl final : public StoreService {
public:
    static void registerService(krel::service_collection& bundle);

    // StoreService
    const Definitions::FunctionsFrameworkInputData& current() const override;
    bool load(const krel::array<krel::json2::object>& documents) override;
    krel::belts::belt<krel::array<Definitions::Function>> getAllFunctionDefinitions() const override;
    krel::belts::belt<krel::array<Definitions::Button>> getAllButtonDefinitions() const override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // load(), naming failed documents with `failure`.
    bool merge(const krel::array<krel::json2::object>& documents, const char* failure);
    void publish();

    krel::weak_ptr<BundledAssets::BundledAssetsService> _assets;
    bool _assetsRegistered = false;
    Definitions::FunctionsFrameworkInputData _current;
    krel::belts::stateful_producer<krel::array<Definitions::Function>> _functions;
    krel::belts::stateful_producer<krel::array<Definitions::Button>> _buttons;
};

} // namespace Rurezizer::Functions
