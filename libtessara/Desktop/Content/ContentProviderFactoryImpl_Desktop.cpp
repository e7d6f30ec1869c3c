/*
 * Extends the shared provider list by appending a FilesystemContentProvider after the base class's
 * providers, so a lookup in list order reaches the shared ones first.
 */
#include "Desktop/Content/ContentProviderFactoryImpl_Desktop.h"

#include "Desktop/Content/FilesystemContentProvider.h"

namespace Rurezizer::Content {

krel::array<krel::auto_ptr<ContentProvider>> ContentProviderFactoryImpl_Desktop::createContentProviders() {
    krel::array<krel::auto_ptr<ContentProvider>> providers = ContentProviderFactoryImpl::createContentProviders();
    providers.push_back(krel::auto_ptr<ContentProvider>(new FilesystemContentProvider()));
    return providers;
}

} // namespace Rurezizer::Content
