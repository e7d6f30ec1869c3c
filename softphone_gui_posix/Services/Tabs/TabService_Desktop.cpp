#include "Services/Tabs/TabService_Desktop.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Tabs {

namespace {

void warn(const char* text, krel::string_ref value, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where))
        s.message(krel::string_ref(text)).add_field("Initial tab", value);
}

} // namespace

TabService_Desktop::TabService_Desktop() : TabService_Desktop(krel::array<Tab::Type>{Tab::Type::keypad()}) {}

TabService_Desktop::TabService_Desktop(krel::array<Tab::Type> kinds) : _kinds(std::move(kinds)) {}

bool TabService_Desktop::isTabEnabled(Tab::Type kind) const noexcept {
    for (const Tab::Type& k : _kinds)
        if (k == kind)
            return true;
    return false;
}

InitialTab TabService_Desktop::initialTab() const {
    using DesktopKeys = PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraKeys_Desktop>;
    const auto keys = SdkServiceHolder::get<DesktopKeys>().lock();
    if (!keys || !keys->isLoaded())
        return initialTabFor(krel::string_ref("keypad"));
    return initialTabFor(keys->keys().initialTab.getCurrentValue().view());
}

InitialTab TabService_Desktop::initialTabFor(krel::string_ref text) const {
    const InitialTab dialPad{Tab::Type::keypad(), Navigation::ScreenLayout::DialPad};
    const krel::optional<Tab::Type> named = Tab::typeFromText(text);
    if (!named) {
        warn("Initial tab names no tab kind, using 'Dialpad'", text);
        return dialPad;
    }
    Tab::Type kind = *named;
    if (kind == Tab::Type::browser()) {
        warn("Initial tab of type 'Browser' set, converting to 'Browser0'", text);
        kind = Tab::Type::browser0();
    } else if (kind == Tab::Type::invalid()) {
        warn("Initial tab of type 'Invalid' set, converting to 'Dialpad'", text);
        return dialPad;
    }
    const krel::optional<Navigation::ScreenLayout> layout = Tab::layoutFor(kind);
    if (!layout || !isTabEnabled(kind)) {
        warn("Initial tab has no tab in the side panel, using 'Dialpad'", text);
        return dialPad;
    }
    return InitialTab{kind, *layout};
}

} // namespace Rurezizer::Tabs
