#include "shared/DialAction/DialActionType.h"

#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::DialAction {

namespace {

using SharedKeysService = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>;

PreferenceKeys::LibtessaraSharedKeys& sharedKeys() {
    const krel::shared_ptr<SharedKeysService> service = SdkServiceHolder::get<SharedKeysService>().lock();
    if (!service)
        krel::raise(krel::runtime_exception("The shared preference keys are not available"), KREL_LOCATION);
    return service->keys();
}

const krel::string& kindKey(std::string_view key) {
    static const krel::string none;
    static const krel::string gsm("gsm");
    static const krel::string msg("msg");
    return key.empty() ? none : key == "gsm" ? gsm : msg;
}

} // namespace

IdMap tapActions() {
    PreferenceKeys::LibtessaraSharedKeys& keys = sharedKeys();
    return tapActions(keys.dialActionOnTap.getCurrentValue());
}

IdMap tapActions(const Id& action) {
    PreferenceKeys::LibtessaraSharedKeys& keys = sharedKeys();
    IdMap map;
    map.set(kindKey(""), action);
    map.set(kindKey("gsm"), keys.gsmDialActionOnTap.getCurrentValue());
    map.set(kindKey("msg"), keys.messageActionOnTap.getCurrentValue());
    return map;
}

Id actionForKind(const IdMap& map, std::int32_t accountType) {
    const bool gsm = accountType == 3;
    if (const Id* found = map.find(kindKey(gsm ? "gsm" : "").view()))
        return *found;
    return id(gsm ? Ids::gsmOptions : Ids::options);
}

bool isMessageAction(const Id& action) noexcept {
    const std::string_view text(action.text.view().data(), static_cast<std::size_t>(action.text.size()));
    return text == Ids::text || text == Ids::jaxterText;
}

IdMap idMapFrom(const Choice& choice) {
    IdMap map;
    if (const Id* one = std::get_if<Id>(&choice)) {
        map.set(kindKey(""), *one);
    } else if (const KindChoices* pairs = std::get_if<KindChoices>(&choice)) {
        for (const auto& [key, action] : *pairs)
            map.set(key, action ? *action : Id{});
    } else {
        map.set(kindKey(""), id(Ids::autoCall));
    }
    return map;
}

} // namespace Rurezizer::DialAction
