#include "gui.softphone/shared/RTC/Impl/RTCConferenceServiceImpl.h"

#include "krel_exception.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"

#include <utility>

namespace Rurezizer::RTC {

namespace {

template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

} // namespace

RTCConferenceServiceImpl::RTCConferenceServiceImpl()
    : _self(krel::make_shared<RTCConferenceServiceImpl*>(this)) {}

RTCConferenceServiceImpl::~RTCConferenceServiceImpl() {
    *_self = nullptr;
}

void RTCConferenceServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RTCConferenceServiceImpl, ConferenceService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RTCConferenceServiceImpl>()); }));
}

void RTCConferenceServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolveOptional<ContextCallbacksService>(resolver);
    _lifecycle = resolveOptional<Application::Lifecycle>(resolver);
    _callRepository = resolveOptional<::Call::Repository>(resolver);
}

void RTCConferenceServiceImpl::services_started() {
    // Each action goes through the virtual leaveConference, so that a derived service's own is used.
    if (const auto callbacks = _contextCallbacks.lock()) {
        add(krel::handle2(callbacks->addSoftphoneContextInitializedCallback([this] { observeCalls(); })));
        add(krel::handle2(callbacks->addSoftphoneContextDestroyedCallback([this] { leaveConference(); })));
    }
    if (const auto lifecycle = _lifecycle.lock()) {
        Application::Lifecycle::Callbacks callbacks;
        callbacks.willTerminate = [this] { leaveConference(); };
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    }
}

void RTCConferenceServiceImpl::observeCalls() {
    const auto repository = _callRepository.lock();
    if (!repository)
        return;
    add(repository->subscribeToCallStateChanged(
        [this](const ::Call::Repository::EventPointer&, ::Call::State::Type state) {
            if (state == ::Call::State::Established)
                leaveConference();
        }));
}

krel::handle2 RTCConferenceServiceImpl::registerController(ConferenceController&& controller) {
    if (_controller)
        throw krel::runtime_exception("Cannot register more than one controller");
    _controller.emplace(
        ConferenceController{std::exchange(controller.controller, krel::weak_ptr<ControllerInterface>())});
    const krel::weak_ptr<RTCConferenceServiceImpl*> self(_self);
    return krel::make_handle2([self] {
        if (const auto alive = self.lock(); alive && *alive != nullptr)
            (*alive)->_controller.reset();
    });
}

bool RTCConferenceServiceImpl::isInConference() {
    if (!_controller)
        return false;
    const auto controller = _controller->controller.lock();
    return controller && controller->isInRoom();
}

void RTCConferenceServiceImpl::leaveConference() {
    if (!isInConference())
        return;
    // The room query may have let the controller go; it is locked again for the request.
    if (const auto controller =
            _controller ? _controller->controller.lock() : krel::shared_ptr<ControllerInterface>())
        controller->leaveRoom();
}

bool RTCConferenceServiceImpl::isConferencingEnabled() {
    return false;
}

krel::belts::belt<bool> RTCConferenceServiceImpl::isConferencingEnabledOnBelt() {
    return krel::belts::just<bool>(false);
}

} // namespace Rurezizer::RTC
