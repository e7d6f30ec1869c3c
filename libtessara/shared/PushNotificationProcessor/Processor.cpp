/*
 * Gives each processor its name from the shared constants, converted to the library's string view.
 */
#include "shared/PushNotificationProcessor/Processor.h"

#include "shared/PushNotificationProcessor/ProcessorNames.h"

namespace Rurezizer::PushNotificationProcessor {

namespace {
// The result points at the characters of name, so they must outlive it.
krel::string_ref ref(std::string_view name) noexcept {
    return krel::string_ref(name.data(), static_cast<std::int32_t>(name.size()));
}
} // namespace

Base::~Base() = default;

krel::string_ref Direct::name() const noexcept {
    return ref(directProcessorName);
}

krel::string_ref Pelso::name() const noexcept {
    return ref(relayProcessorName);
}

} // namespace Rurezizer::PushNotificationProcessor
