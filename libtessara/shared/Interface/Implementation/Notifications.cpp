#include "shared/Interface/Implementation/Notifications.h"

#include "krel_incident.h"
#include "krel_xml_writer.h"

#include "shared/PushNotificationProcessor/Processor.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

namespace {

// The payload goes to Debug alone: it may carry tokens, caller details and keys. The masking sink
// masks what is listed as sensitive in it.
void logPayload(krel::string_ref heading, krel::string_ref usage, const krel::xml::tree& payload,
                const krel::location& where) {
    if (auto s = krel::incident::log_info(where))
        s.message(heading, usage);
    if (auto s = krel::incident::log_debug(where)) {
        s.message(heading, usage);
        s.details(krel::xml::to_string(payload).view());
    }
}

} // namespace

krel::string_ref PushToken::usageName(std::int32_t usage) noexcept {
    switch (usage) {
    case IncomingCall:
        return "IncomingCall";
    case Other:
        return "Other";
    case All:
        return "All";
    default:
        return "Unknown";
    }
}

Instance::Notifications::~Notifications() = default;
Instance::Notifications::Push::~Push() = default;

Implementation::Notifications::Notifications(Implementation& facade) : _facade(facade) {
    push = std::make_unique<Push>(facade);
}

Implementation::Notifications::~Notifications() = default;

EventHistory::CallEvent::Pointer Implementation::Notifications::incomingCallFromPush(krel::string_ref, krel::string_ref,
                                                                                     krel::string_ref, double,
                                                                                     krel::string_ref) {
    // The processors track no pushed calls on this platform (no push client delivers any).
    return {};
}

void Implementation::Notifications::Push::setRegistrationId(krel::string_ref token, std::int32_t usage) {
    // Listed before anything is logged, so that the token is masked in every later entry too (a
    // payload that repeats it, a registration that sends it).
    ::Security::SensitiveFieldsServiceImpl::instance().add(token);
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("PUSH NOTIFICATION\n\tregistration ID set to %{} for %{}",
                  krel::string_ref(token.empty() ? "" : "*****"), PushToken::usageName(usage));
}

std::unique_ptr<krel::handle2> Implementation::Notifications::Push::handle(const krel::xml::tree& payload,
                                                                           std::int32_t usage, Completion) {
    logPayload("PUSH NOTIFICATION\n\treceived %{} notification", PushToken::usageName(usage), payload, KREL_LOCATION);
    // No processor of this platform takes payloads: an empty handle, and the completion is never called.
    return std::make_unique<krel::handle2>();
}

bool Implementation::Notifications::Push::handleUnattended(const krel::xml::tree& payload) {
    logPayload("PUSH NOTIFICATION\n\treceived notification%{}", "", payload, KREL_LOCATION);
    return false;
}

bool Implementation::Notifications::Push::schedulePushTest(krel::string_ref, std::int32_t) {
    return false;
}

} // namespace Rurezizer
