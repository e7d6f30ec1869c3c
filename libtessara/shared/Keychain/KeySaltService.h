// The key salt: the application identifier, which must not change between runs.
//
// Thread: any.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::Keychain {

class KeySaltService {
public:
    virtual ~KeySaltService() = default;
    virtual krel::string getSalt() = 0;

protected:
    KeySaltService() = default;
};

// The runtime information's application identifier. Registered by the SDK module in the ContextFree
// stage under KeySaltService; depends on Runtime::RuntimeInfoService (weakly held).
class KeySaltServiceImpl final : public KeySaltService, public krel::service_base {
public:
    static void registerService(krel::service_collection& bundle);

    // KeySaltService. Empty when the runtime information has gone.
    krel::string getSalt() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtime;
};

} // namespace Rurezizer::Keychain
