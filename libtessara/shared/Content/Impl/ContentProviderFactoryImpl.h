// The shared providers: the quick-dial avatars alone.
//
// Registered by the SDK module under Rurezizer::Content::ContentProviderFactory (context-free stage).
// Thread: the SDK's main thread.
#pragma once

#include "shared/Content/ContentProviderFactory.h"

namespace Rurezizer::Content {

class ContentProviderFactoryImpl : public ContentProviderFactory {
public:
    ContentProviderFactoryImpl() = default;
    // Under ContentProviderFactory, in the ContextFree stage.
    static void registerService(krel::service_collection& bundle);
    ~ContentProviderFactoryImpl() override = default;

    // ContentProviderFactory
    krel::array<krel::auto_ptr<ContentProvider>> createContentProviders() override;
};

} // namespace Rurezizer::Content
