#include "shared/EventHistory/EventProcessor.h"

#include <utility>

#include "krel_array_map.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::EventHistory {

namespace {

EventProcessor::Environment sdkEnvironment() {
    EventProcessor::Environment environment;
    environment.keepsCallsAnsweredElsewhere = [](krel::array_const_ref<char>) { return krel::optional<bool>(); };
    environment.useLegacyStream = [] {
        const auto service =
            SdkServiceHolder::get<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>().lock();
        if (PreferenceKeys::LibtessaraSharedKeys* keys = service ? service->keysPointer() : nullptr)
            return keys->useLegacyStream.getCurrentValue();
        Storage* storage = currentStorage();
        return storage != nullptr && storage->useLegacyStream;
    };
    environment.storage = [] { return currentStorage(); };
    return environment;
}

} // namespace

EventProcessor::EventProcessor() : EventProcessor(sdkEnvironment()) {}

EventProcessor::EventProcessor(Environment environment) : _environment(std::move(environment)) {}

EventProcessor::~EventProcessor() = default;

void EventProcessor::process(const CallEvent::Pointer& event, std::int32_t result, std::int32_t,
                             krel::array_const_ref<char> errorText) {
    if (!event)
        return;
    setCallResult(*event, result);
    if (!errorText.empty())
        setCallErrorCode(*event, errorText);
    if (result != CallEvent::callResultAnsweredElsewhere)
        return;

    krel::optional<bool> keep;
    if (_environment.keepsCallsAnsweredElsewhere)
        keep = _environment.keepsCallsAnsweredElsewhere(event->accountId.view());
    if (keep && *keep)
        return;

    Storage* storage = _environment.storage ? _environment.storage() : nullptr;
    if (storage == nullptr)
        return;
    // A never-stored call has no row to delete; the stream check below still runs.
    if (event->eventId != 0) {
        krel::array_set<std::uint32_t> ids;
        ids.insert(event->eventId);
        // A failure is reported by the storage itself.
        (void)storage->deleteEvents(ids);
    }
    if (_environment.useLegacyStream && _environment.useLegacyStream())
        return;
    if (event->streamKey.empty())
        return;
    Storage::Query query;
    query.streamKey.emplace(event->streamKey);
    if (storage->countEvents(query) == 0)
        (void)storage->deleteEventStream(event->streamKey.view());
}

} // namespace Rurezizer::EventHistory
