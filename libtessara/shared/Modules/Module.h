// A module: one library layer's contribution of services to the SDK, and the registrar through which
// it adds them to a stage's bundle when that stage starts.
//
// A registrar's four slots each take the bundle of the stage being started and add the module's
// definitions to it; the staging holder calls the platform slot of a stage before its
// platform-independent one. A slot a module does not override adds nothing.
//
// Thread: the start-up thread (modules), the thread that changes a stage (registrars).
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Modules {

class ServiceRegistrar {
public:
    virtual ~ServiceRegistrar();

    // The module's platform-independent services of the ContextBound stage.
    virtual void registerContextBoundServices(krel::service_collection& bundle);
    // The module's platform-independent services of the ContextFree stage.
    virtual void registerContextFreeServices(krel::service_collection& bundle);
    // The module's platform (desktop, Linux) services of the ContextFree stage.
    virtual void registerPlatformContextFreeServices(krel::service_collection& bundle);
    // The module's platform (desktop, Linux) services of the ContextBound stage.
    virtual void registerPlatformContextBoundServices(krel::service_collection& bundle);

protected:
    ServiceRegistrar() = default;
    ServiceRegistrar(const ServiceRegistrar&) = default;
    ServiceRegistrar& operator=(const ServiceRegistrar&) = default;
};

class Module {
public:
    virtual ~Module();

    // A literal that lives as long as the program.
    virtual krel::array_const_ref<char> name() const = 0;

    // A new registrar; never empty.
    virtual krel::auto_ptr<ServiceRegistrar> createServiceRegistrar() const = 0;

protected:
    Module() = default;
    Module(const Module&) = default;
    Module& operator=(const Module&) = default;
};

} // namespace Rurezizer::Modules
