/*
 * Registers the factory under its interface and lets it build the provider list, new on each call.
 */
#include "shared/Content/Impl/ContentProviderFactoryImpl.h"

#include "shared/Content/Provider/QuickDialContentProvider.h"

namespace Rurezizer::Content {

void ContentProviderFactoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContentProviderFactoryImpl, ContentProviderFactory>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContentProviderFactoryImpl>()); }));
}

// Position in the array is the order of asking, so a provider appended here comes after the
// quick-dial one.
krel::array<krel::auto_ptr<ContentProvider>> ContentProviderFactoryImpl::createContentProviders() {
    krel::array<krel::auto_ptr<ContentProvider>> providers;
    providers.push_back(krel::auto_ptr<ContentProvider>(new QuickDialContentProvider()));
    return providers;
}

} // namespace Rurezizer::Content
