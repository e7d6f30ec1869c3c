// Documents delivered with the application: the account definitions that new and stored accounts
// start from.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_xml_tree.h"

namespace Rurezizer::BundledAssets {

class BundledAssetsService : public virtual krel::service_base {
public:
    // The document of "accountDefaults.xml" (SIP accounts); empty when the asset is missing or does
    // not parse.
    virtual krel::optional<krel::xml::tree> accountDefaults() = 0;
    // The document of "gsmAccountDefaults.xml"; empty likewise.
    virtual krel::optional<krel::xml::tree> gsmAccountDefaults() = 0;
};

} // namespace Rurezizer::BundledAssets
