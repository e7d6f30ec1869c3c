#include "shared/Translations/Impl/TranslationsFragmentsStorageImpl.h"

#include "krel_incident.h"

namespace Rurezizer::Translations {

void TranslationsFragmentsStorageImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<TranslationsFragmentsStorageImpl, TranslationsFragmentsStorage>([] {
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<TranslationsFragmentsStorageImpl>());
        }));
}

void TranslationsFragmentsStorageImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _assets = resolver->resolve<BundledAssets::BundledAssetsService>();
}

bool TranslationsFragmentsStorageImpl::loadFragment(krel::array<FragmentData>& out,
                                                    krel::array_const_ref<char> name) {
    krel::optional<FragmentData> fragment;
    if (const auto assets = _assets.lock())
        fragment = assets->translations(name);
    if (!fragment) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message(krel::array_const_ref<char>("Failed to load %{}"), name);
        return false;
    }
    out.push_back(std::move(*fragment));
    return true;
}

krel::belts::belt<krel::array<FragmentData>> TranslationsFragmentsStorageImpl::getBaselineFragmentsOnBelt() {
    krel::array<FragmentData> fragments;
    loadFragment(fragments, baselineFileName);
    return krel::belts::just_hanging(std::move(fragments));
}

krel::belts::belt<krel::array<FragmentData>> TranslationsFragmentsStorageImpl::getOverlayFragmentsOnBelt() {
    return krel::belts::just_hanging(krel::array<FragmentData>());
}

krel::belts::belt<krel::array<FragmentData>> TranslationsFragmentsStorageImpl::getAllFragmentsOnBelt() {
    const auto overlay = getOverlayFragmentsOnBelt();
    const auto baseline = getBaselineFragmentsOnBelt();
    return krel::belts::combine_latest(
        baseline, overlay,
        [](const krel::array<FragmentData>& first, const krel::array<FragmentData>& second) {
            krel::array<FragmentData> all = first;
            for (const FragmentData& fragment : second)
                all.push_back(fragment);
            return all;
        });
}

} // namespace Rurezizer::Translations
