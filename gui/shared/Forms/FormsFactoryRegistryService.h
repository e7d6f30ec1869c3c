// Where the forms builder's factories and the first page come from. An application that shows forms
// registers its own; this one registers the stand-by (Impl/FormsFactoryRegistryServiceMock.h).
//
// Thread: the main thread.
#pragma once

#include "gui/shared/Forms/FormsBuilder.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Forms {

class FormsFactoryRegistryService : public virtual krel::service_base {
public:
    // A new registry for the caller, or none.
    virtual krel::shared_ptr<FormsFactoryRegistry> createFactoryRegistry() = 0;
    // The route text of the page to open first.
    virtual krel::string getEntrypoint() = 0;
};

} // namespace Forms
