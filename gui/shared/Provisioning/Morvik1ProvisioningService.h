// Which kind of provisioning bundle the application was provisioned with. The shared editions know
// none (Impl/Morvik1ProvisioningServiceImpl.h); an edition that reads it from its provisioning data
// registers its own implementation first.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::Provisioning {

namespace Morvik1 {

KREL_STRING_ENUM(ProvisioningBundleType,
                 (outgoing_calls_only, 0, "outgoing_calls_only"),
                 (full_featured, 1, "full_featured"),
                 (enterprise, 2, "enterprise"),
                 (whitelabel, 3, "whitelabel"),
                 (secure_wl, 4, "secure_wl"),
                 (pbx_wl, 5, "pbx_wl"),
                 (jaxter_only, 6, "jaxter_only"));

} // namespace Morvik1

class Morvik1ProvisioningService : public virtual krel::service_base {
public:
    // None when the bundle type is not known.
    virtual krel::optional<Morvik1::ProvisioningBundleType> getProvisioningBundleType() = 0;
};

} // namespace Rurezizer::Provisioning
