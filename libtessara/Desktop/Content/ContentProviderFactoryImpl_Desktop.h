// The desktop's content providers: the shared ones, then FilesystemContentProvider.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Content/Impl/ContentProviderFactoryImpl.h"

namespace Rurezizer::Content {

class ContentProviderFactoryImpl_Desktop : public ContentProviderFactoryImpl {
public:
    // ContentProviderFactory
    krel::array<krel::auto_ptr<ContentProvider>> createContentProviders() override;
};

} // namespace Rurezizer::Content
