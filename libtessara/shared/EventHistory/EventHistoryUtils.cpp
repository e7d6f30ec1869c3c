#include "shared/EventHistory/EventHistoryUtils.h"

#include <utility>

#include "krel_exception.h"
#include "krel_shared_ptr.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::EventHistory {

PreferenceKeys::LibtessaraSharedKeys* sharedKeysOrNull() noexcept {
    try {
        const auto service =
            SdkServiceHolder::get<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>().lock();
        return service ? service->keysPointer() : nullptr;
    } catch (const krel::exception&) {
        return nullptr;
    }
}

krel::xml::node_list addCustomHeaders(Event::Pointer&& event) {
    krel::xml::node_list out;
    Event::Pointer held(std::move(event));
    if (!held)
        return out;
    const std::int32_t index = held->transientData.index_of(krel::string_ref("customHeaders"));
    if (index >= 0) {
        if (const krel::json::dict* headers = held->transientData.entry_at(index).second.dict_if()) {
            for (const auto& [name, value] : *headers) {
                const krel::string* text = value.string_if();
                if (text == nullptr)
                    continue;
                out.append(krel::make_auto<krel::xml::tree>(krel::stable_array<char>(name.view()),
                                                            krel::stable_array<char>(text->view())));
            }
        }
    }
    held.reset();
    return out;
}

krel::array_const_ref<char> directionName(std::uint32_t direction) noexcept {
    switch (direction) {
    case DirectionUnspecified: return "Unspecified";
    case DirectionIncoming: return "Incoming";
    case DirectionOutgoing: return "Outgoing";
    default: return "<invalid>";
    }
}

} // namespace Rurezizer::EventHistory
