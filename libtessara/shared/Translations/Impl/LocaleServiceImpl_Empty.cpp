/*
 * Builds and registers a LocaleService whose currentLocale answers none on each call, so callers
 * must handle an empty optional before they use the locale.
 */
#include "shared/Translations/Impl/LocaleServiceImpl_Empty.h"

namespace Rurezizer::Translations {

void LocaleServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LocaleServiceImpl_Empty, LocaleService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LocaleServiceImpl_Empty>()); }));
}

krel::optional<krel::string> LocaleServiceImpl_Empty::currentLocale() {
    return {};
}

} // namespace Rurezizer::Translations
