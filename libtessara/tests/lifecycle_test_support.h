#pragma once

// A locator with the context callbacks service and a lifecycle whose platform hook the test drives,
// on a fake clock and a real message pump; the grave digger's tests add their services to it.

#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

#include <gtest/gtest.h>

#include <functional>

namespace lifecycle_test {

class TestLifecycle final : public Application::LifecycleImpl {
public:
    State platformState = State::Active();
    int observeCalls = 0;

    using LifecycleImpl::applicationDidBecomeActive;
    using LifecycleImpl::applicationDidEnterBackground;
    using LifecycleImpl::applicationWillEnterForeground;
    using LifecycleImpl::applicationWillResignActive;

protected:
    State startObservingPlatform() override {
        ++observeCalls;
        return platformState;
    }
};

class LifecycleFixture : public ::testing::Test {
protected:
    using State = Application::Lifecycle::State;
    using Extra = std::function<void(krel::service_collection&)>;

    void build(const Extra& extra = {}) {
        krel::service_collection bundle;
        bundle.register_service(krel::service_definition::make<TestLifecycle, Application::Lifecycle>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TestLifecycle>()); }));
        Rurezizer::ContextCallbacksServiceImpl::registerService(bundle);
        if (extra)
            extra(bundle);
        locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        lifecycle = krel::dynamic_pointer_cast<TestLifecycle>(locator->resolve<Application::Lifecycle>().lock());
        callbacks = krel::dynamic_pointer_cast<Rurezizer::ContextCallbacksServiceImpl>(
            locator->resolve<Rurezizer::ContextCallbacksService>().lock());
        callbacks->setResolverSource(
            Rurezizer::ContextCallbacksServiceImpl::ResolverSource([this] { return locator.get(); }));
    }

    void TearDown() override {
        lifecycle.reset();
        callbacks.reset();
        locator.reset();
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<TestLifecycle> lifecycle;
    krel::shared_ptr<Rurezizer::ContextCallbacksServiceImpl> callbacks;
};

} // namespace lifecycle_test
