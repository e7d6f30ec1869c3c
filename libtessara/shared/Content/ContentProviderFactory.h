// Rurezizer::Content::ContentProviderFactory: the ordered list of providers behind content URIs. A
// platform module registers a factory of its own under this interface to add its providers after the
// shared ones.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Content/ContentProvider.h"

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Content {

class ContentProviderFactory : public krel::service_base {
public:
    ~ContentProviderFactory() override = default;

    // New providers, in the order they are asked; the caller owns them. No element is null.
    virtual krel::array<krel::auto_ptr<ContentProvider>> createContentProviders() = 0;
};

} // namespace Rurezizer::Content
