#include "Services/Tabs/SidePanelTabs.h"

#include "Services/Tabs/Impl/TabServiceImpl_Desktop.h"
#include "krel_incident.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::Tabs {

namespace {

// The kinds the window has a tab view for.
bool hasView(Tab::Type kind) noexcept {
    return kind == Tab::Type::keypad();
}

krel::array<Tab::Type> panelKinds() {
    krel::array<Tab::Type> kinds;
    if (const auto tabs = SdkServiceHolder::get<TabService_Desktop>().lock())
        for (const Tab::Type& kind : tabs->getTabOrder())
            if (hasView(kind))
                kinds.push_back(kind);
    if (kinds.empty())
        kinds.push_back(Tab::Type::keypad());
    return kinds;
}

} // namespace

SidePanelTabs::SidePanelTabs() : _kinds(panelKinds()) {}

SidePanelTabs::SidePanelTabs(krel::array<Tab::Type> kinds) : _kinds(std::move(kinds)) {}

bool SidePanelTabs::isTabEnabled(Tab::Type kind) const noexcept {
    for (const Tab::Type& k : _kinds)
        if (k == kind)
            return true;
    return false;
}

InitialTab SidePanelTabs::initialTab() const {
    const auto tabs = SdkServiceHolder::get<TabService_Desktop>().lock();
    if (!tabs)
        return InitialTab{Tab::Type::keypad(), Navigation::ScreenLayout::DialPad};
    const InitialTab chosen = tabs->getInitialTab();
    return inPanel(chosen, Tab::typeName(chosen.type));
}

InitialTab SidePanelTabs::initialTabFor(krel::string_ref text) const {
    return inPanel(TabServiceImpl_Desktop::initialTabFor(text), text);
}

InitialTab SidePanelTabs::inPanel(InitialTab tab, krel::string_ref text) const {
    if (isTabEnabled(tab.type))
        return tab;
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message("Initial tab has no tab in the side panel, using 'Dialpad'").add_field("Initial tab", text);
    return InitialTab{Tab::Type::keypad(), Navigation::ScreenLayout::DialPad};
}

} // namespace Rurezizer::Tabs
