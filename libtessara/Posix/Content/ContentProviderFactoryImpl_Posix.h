// The program's content-provider factory on this platform: the desktop's, unchanged. Registered by
// the platform module under Rurezizer::Content::ContentProviderFactory (context-free stage), before
// the SDK's own, so that the stage keeps it.
//
// Thread: the SDK's main thread.
#pragma once

#include "Desktop/Content/ContentProviderFactoryImpl_Desktop.h"

#include "krel_service_locator.h"

namespace Rurezizer::Content::posix {

class ContentProviderFactoryImpl_Posix final : public ContentProviderFactoryImpl_Desktop {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::Content::posix
