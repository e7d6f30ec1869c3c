// The desktop's tab service (TabService_Desktop.h), over the GUI-logic library's browser-tab rule.
// The key sets come in Dependencies, which the registry fills and tests give.
//
// tabTypeForName: the kind the name gives (any case), when the tab is available, as the SDK's kind
// (the browser tabs, "conferencing" and "jaxter_messaging" as Browser; contacts, keypad, history,
// messages, server_history as their own), and Browser when a home-screen browser tab covers it;
// nothing for a name of no kind, a tab not available or a kind the SDK has none for.
//
// Thread: the main thread.
#pragma once

#include "Services/Tabs/TabService_Desktop.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "gui.softphone/shared/Tabs/Impl/TabServiceImpl_GuiSoftphone.h"
#include "krel_shared_ptr.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Rurezizer::Tabs {

class TabServiceImpl_Desktop final : public TabServiceImpl_GuiSoftphone, public TabService_Desktop {
public:
    template <class K> using KeysService = PreferenceKeys::PreferenceKeysService<K>;
    struct Dependencies {
        // "initialTab", "tabOrder2".
        krel::weak_ptr<KeysService<PreferenceKeys::LibtessaraKeys_Desktop>> desktopKeys;
        // "tabOrder".
        krel::weak_ptr<KeysService<PreferenceKeys::GuiKeys_Desktop>> guiDesktopKeys;
        // "showSmsTab".
        krel::weak_ptr<KeysService<PreferenceKeys::LibtessaraSharedKeys>> sharedKeys;
    };

    TabServiceImpl_Desktop() = default;
    explicit TabServiceImpl_Desktop(Dependencies dependencies);

    static void registerService(krel::service_collection& bundle);

    // The initial tab an "initialTab" text gives, with its Warning line.
    static InitialTab initialTabFor(krel::string_ref text);
    // The tab order a text gives.
    static krel::array<Tab::Type> parseTabOrder(krel::string_ref text);

    // TabService
    krel::optional<TabType> tabTypeForName(krel::array_const_ref<char> name) override;
    // TabService_Desktop
    InitialTab getInitialTab() override;
    krel::array<Tab::Type> getTabOrder() override;
    bool isTabAvailable(Tab::Type type) override;
    bool messagingInOwnTab() override;
    krel::belts::belt<bool> messagingInOwnTabOnBelt() override;
    bool recentsWithoutMessages() override;
    krel::belts::belt<krel::array<Tab::Type>> getTabOrderOnBelt() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    // "tabOrder" while its key set is loaded, else empty.
    krel::string guiTabOrder() const;
    krel::string tabOrderText() const;

    Dependencies _dependencies;
};

} // namespace Rurezizer::Tabs
