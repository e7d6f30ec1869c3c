// libFuzzer target: condition objects from JSON text, evaluated by the engine over a keypad and a
// call-screen scope with no service reachable. Properties:
//  - nothing leaves the engine, once or on a belt, whatever the node says or how deep it nests;
//  - the answer once is the same when asked again (the shared generator reseeded before each ask);
//  - a belt never delivers the same value twice in a row, and its first value is the answer once
//    (for trees without "random", whose two forms draw a different number of times).
// Seeds: the tables of the condition tests (gui.softphone/tests).
#include "gui.softphone/shared/Conditions/Condition.h"
#include "gui.softphone/shared/Conditions/Impl/ConditionEngineImpl.h"

#include "fuzz_support.h"
#include "krel_json2_reader.h"
#include "krel_message_pump.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"

#include <cstdint>
#include <string_view>

namespace {

using namespace Rurezizer;

void reseed() {
    krel::random::uniform::shared_generator_state& shared = krel::random::uniform::shared_generator();
    const krel::scoped_lock held(shared.lock);
    shared.value = krel::random::uniform::generator(7);
}

Conditions::Services noServices() {
    Conditions::Services services;
    services.callRepository = Conditions::Services::Lookup<::Call::Repository>([] { return krel::shared_ptr<::Call::Repository>(); });
    services.accountService = Conditions::Services::Lookup<Account::AccountService>(
        [] { return krel::shared_ptr<Account::AccountService>(); });
    services.preferenceKeys = decltype(services.preferenceKeys)([]() -> ::PreferenceKeys::KeyRing* { return nullptr; });
    services.conferenceService = Conditions::Services::Lookup<RTC::ConferenceService>(
        [] { return krel::shared_ptr<RTC::ConferenceService>(); });
    services.runtimeInfo = Conditions::Services::Lookup<Runtime::RuntimeInfoService>(
        [] { return krel::shared_ptr<Runtime::RuntimeInfoService>(); });
    return services;
}

void check(Conditions::ConditionEngine& engine, const Conditions::Condition& condition,
           const Scopes::ResolvedScope& scope, bool drawsAtRandom) {
    reseed();
    const bool answer = engine.evaluateCondition(condition, scope);
    reseed();
    FUZZ_CHECK(engine.evaluateCondition(condition, scope) == answer);

    reseed();
    std::int32_t values = 0;
    bool last = false;
    krel::handle2 subscription = engine.evaluateConditionOnBelt(condition, scope).subscribe([&](const bool& value) {
        FUZZ_CHECK(values == 0 || value != last);
        FUZZ_CHECK(values > 0 || drawsAtRandom || value == answer);
        last = value;
        ++values;
    });
    subscription.reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    // "random" belts arm timers on the main loop, which must exist; nothing here pumps it.
    static krel::message_pump pump;
    krel::json2::dictionary object;
    if (!krel::json2::parse_dictionary(object, fuzz::chars(data, size)))
        return 0;
    const bool drawsAtRandom =
        std::string_view(reinterpret_cast<const char*>(data), size).find("random") != std::string_view::npos;
    Conditions::ConditionEngineImpl engine(noServices());
    const Conditions::Condition condition(std::move(object));
    check(engine, condition, Scopes::ResolvedScope{Scopes::Scope{Scopes::Types::KeypadScope{}, {}}, {}}, drawsAtRandom);
    check(engine, condition,
          Scopes::ResolvedScope{Scopes::Scope{Scopes::Types::CallScreenScope{krel::string(krel::string_ref("g")), {}}, {}}, {}},
          drawsAtRandom);
    return 0;
}
