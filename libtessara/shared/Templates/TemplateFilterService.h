// The SDK's filters for the template language (krel_actl.h): placeholder replacement, the account
// list, the default account, account properties and the three number-rewriting rule sets. The
// template service adds them to the filter table of every rendering (TemplateService.h).
//
// Thread: the SDK's main thread; no lock.
#pragma once

#include "krel_actl_filter_table.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Templates {

class TemplateFilterService : public virtual krel::service_base {
public:
    // Adds the SDK's filters to the table, replacing entries of the same names. The resolver takes part
    // in every placeholder replacement of those filters (null: none).
    virtual void registerFilters(krel::actl::filter_table& filters,
                                 krel::shared_ptr<Placeholders::SynchronousResolver> resolver) = 0;
};

} // namespace Rurezizer::Templates
