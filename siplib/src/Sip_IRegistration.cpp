#include "Sip_IRegistration.h"

#include <iterator>
#include <string_view>

// The members that reach the engine (the constructor and destructor with the engine's reference
// count, `settings` and `dispatcher`) need its definition and are defined beside it.

namespace Sip {

namespace {

template <std::size_t N> const char* nameAt(const char* const (&names)[N], std::int32_t value) noexcept {
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "!!!";
}

} // namespace

const char* IRegistration::stateName(State state) noexcept {
    static const char* const names[] = {"NotRegistered", "Registering",  "Registered",
                                        "Unregistering", "Unauthorized", "Error"};
    return nameAt(names, static_cast<std::int32_t>(state));
}

const char* IRegistration::hintName(Hint hint) noexcept {
    static const char* const names[] = {"Unknown", "Foreground", "Background"};
    return nameAt(names, static_cast<std::int32_t>(hint));
}

krel::array_const_ref<char> IRegistration::Error::Domain::name() const noexcept {
    return "SIP-REGISTRATION";
}

void IRegistration::Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    static const char* const texts[] = {"Moved Permanently", "Forbidden SIP Server"};
    out.append(krel::array_const_ref<char>(std::string_view(nameAt(texts, code))));
}

const krel::error_domain& IRegistration::Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

IRegistration::RefreshScheduler::~RefreshScheduler() = default;

RefreshSchedulerFactory::~RefreshSchedulerFactory() = default;

void IRegistration::StateChangeNotice::arm(krel::auto_ptr<krel::message> message,
                                           const krel::location& origin) {
    // A receiver that arms again has read the state: what the previous arming queued is stale.
    _holder.reset();
    if (message)
        message->stamp_origin(origin);
    _holder = std::move(message);
}

void IRegistration::StateChangeNotice::post() {
    _holder.post();
}

} // namespace Sip
