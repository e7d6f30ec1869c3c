#include "shared/Registrator/PreRegAction_WaitForLocation.h"

#include <charconv>
#include <cmath>

#include "krel_time.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Registrator::PreRegAction {

namespace {

bool wantsAccount(const Account&) {
    return isLocationPolicyActive(currentLocationPolicy().view());
}

bool isValid(const krel::optional<Rurezizer::Location>& location) {
    // Not-a-number fails both comparisons.
    return location && location->latitude >= -90 && location->latitude <= 90 && location->longitude >= -180 &&
           location->longitude <= 180;
}

constexpr std::int32_t tickPeriodMs = 1000;

} // namespace

WaitForLocation::~WaitForLocation() {
    _tickSource.cancel_all();
    if (_waiting)
        if (Rurezizer::LocationEngine* e = engine())
            e->unsubscribeFromLocationChanges(this);
    _completionSource.cancel_all();
    _completion = Completion();
}

Rurezizer::LocationEngine* WaitForLocation::engine() const {
    if (_engine)
        return _engine;
    return agent() && agent()->getContext() ? agent()->getContext()->locationEngine() : nullptr;
}

krel::string WaitForLocation::policy() const {
    if (agent())
        if (const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = agent()->sharedKeys())
            return keys->regLocationPolicy.getStringValue();
    return currentLocationPolicy();
}

bool WaitForLocation::triggerNow(Completion completion) {
    _completion = std::move(completion);
    _tickSource.cancel_all();
    _tickSource.post_repeating(krel::make_message([this] { onTick(); }), tickPeriodMs);
    _started = krel::time::performance_counter();
    _waiting = true;
    std::int32_t interval = 60;
    if (agent())
        if (const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = agent()->sharedKeys())
            interval = parseLocationIntervalSeconds(keys->regLocationPolicyIntervalSeconds.getStringValue().view());
    if (Rurezizer::LocationEngine* e = engine()) {
        Rurezizer::LocationEngine::SubscriptionOptions options;
        options.minimumIntervalSeconds = interval;
        options.option = 1;
        options.callback = [this](const krel::optional<Rurezizer::Location>& location) { onLocation(location); };
        e->subscribeForLocationChanges(this, std::move(options));
    }
    return true;
}

void WaitForLocation::cancel() {
    _completionSource.cancel_all();
    _completion = Completion();
}

void WaitForLocation::onLocation(const krel::optional<Rurezizer::Location>& location) {
    if (!_waiting)
        return;
    if (!location && policy().view() == krel::string_ref("required"))
        return;
    finish(location);
}

void WaitForLocation::onTick() {
    if (!_waiting)
        return;
    const std::int64_t elapsedMs = (krel::time::performance_counter() - _started) / 1'000'000;
    const bool timedOut = elapsedMs >= _timeoutMs;
    Rurezizer::LocationEngine* e = engine();
    const krel::optional<Rurezizer::Location> last = e ? e->location() : krel::optional<Rurezizer::Location>();
    if (isValid(last) || timedOut)
        finish(last);
}

void WaitForLocation::finish(const krel::optional<Rurezizer::Location>& location) {
    _tickSource.cancel_all();
    if (Rurezizer::LocationEngine* e = engine())
        e->unsubscribeFromLocationChanges(this);
    _waiting = false;
    bool proceed = true;
    if (isValid(location)) {
        if (agent())
            agent()->setLocation(RegistrationLocation{location->latitude, location->longitude, location->accuracy});
    } else {
        if (agent())
            agent()->setLocation({});
        proceed = policy().view() != krel::string_ref("required");
    }
    if (_completion)
        _completionSource.post(krel::make_message([this, proceed] {
            Completion completion = std::move(_completion);
            _completion = Completion();
            if (completion)
                completion(this, proceed);
        }));
}

std::int32_t parseLocationIntervalSeconds(krel::string_ref text) noexcept {
    std::int32_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [at, error] = std::from_chars(begin, end, value);
    return error == std::errc() && at == end ? value : 0;
}

bool isLocationPolicyActive(krel::array_const_ref<char> policy) noexcept {
    return policy != krel::array_const_ref<char>("none");
}

krel::string currentLocationPolicy() {
    using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    const auto service = Rurezizer::SdkServiceHolder::get<Service>().lock();
    if (!service || !service->isLoaded())
        return krel::string("none");
    return service->keys().regLocationPolicy.getCurrentValue();
}

krel::auto_ptr<Agent> createWaitForLocation(const Account& account) {
    if (!wantsAccount(account))
        return {};
    return krel::auto_ptr<Agent>(new WaitForLocation());
}

// Built on first use rather than by a static initialiser, so that no start-up order can find the
// list half made.
Rurezizer::AgentFactoryList<Agent>& preRegActionFactories() {
    using Registration = Rurezizer::AgentFactoryRegistration<Agent>;
    static Registration waitForLocation(0, Registration::Test(&wantsAccount), Registration::Test(&wantsAccount),
                                        Registration::Factory(&createWaitForLocation));
    static Registration* entries[] = {&waitForLocation, nullptr};
    static Rurezizer::AgentFactoryList<Agent> list(entries);
    return list;
}

} // namespace Registrator::PreRegAction
