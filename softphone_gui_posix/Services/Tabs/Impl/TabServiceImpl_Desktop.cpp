#include "Services/Tabs/Impl/TabServiceImpl_Desktop.h"

#include "krel_belt_operators.h"
#include "krel_incident.h"

#include <string_view>
#include <utility>

namespace Rurezizer::Tabs {

namespace {

using Layout = Navigation::ScreenLayout;

void warn(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_warning(where))
        s.message(krel::string_ref(text));
}

bool holds(const krel::array<Tab::Type>& order, Tab::Type type) noexcept {
    for (const Tab::Type& t : order)
        if (t == type)
            return true;
    return false;
}

// The page that shows each kind that has one of its own.
krel::optional<Layout> pageOf(Tab::Type type) noexcept {
    if (type == Tab::Type::browser())
        return {};
    return Tab::layoutFor(type);
}

krel::optional<TabType> sdkKindOf(Tab::Type type) noexcept {
    if (Tab::isBrowser(type) || type == Tab::Type::conferencing() || type == Tab::Type::jaxter_messaging())
        return TabType::Browser();
    switch (type.get()) {
    case Tab::Type::id::contacts: return TabType::Contacts();
    case Tab::Type::id::keypad: return TabType::Keypad();
    case Tab::Type::id::history: return TabType::History();
    case Tab::Type::id::messages: return TabType::Messaging();
    case Tab::Type::id::server_history: return TabType::ServerHistory();
    default: return {};
    }
}

template <class K> K* loadedKeys(const krel::weak_ptr<PreferenceKeys::PreferenceKeysService<K>>& service) {
    const auto keys = service.lock();
    return keys && keys->isLoaded() ? keys->keysPointer() : nullptr;
}

// A key's values as a belt; the key set's absence reads as the empty text.
template <class K, class Member>
krel::belts::belt<krel::string> keyBelt(const krel::weak_ptr<PreferenceKeys::PreferenceKeysService<K>>& service,
                                        Member member) {
    const auto keys = service.lock();
    K* set = keys ? keys->keysPointer() : nullptr;
    if (set == nullptr)
        return krel::belts::just(krel::string());
    return (set->*member).getCurrentValueBelt();
}

} // namespace

TabServiceImpl_Desktop::TabServiceImpl_Desktop(Dependencies dependencies) : _dependencies(std::move(dependencies)) {}

void TabServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TabServiceImpl_Desktop, TabService, TabService_Desktop>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TabServiceImpl_Desktop>()); }));
}

void TabServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    _dependencies.desktopKeys = resolver->resolve<KeysService<PreferenceKeys::LibtessaraKeys_Desktop>>();
    _dependencies.guiDesktopKeys = resolver->resolve<KeysService<PreferenceKeys::GuiKeys_Desktop>>();
    _dependencies.sharedKeys = resolver->resolve<KeysService<PreferenceKeys::LibtessaraSharedKeys>>();
}

InitialTab TabServiceImpl_Desktop::initialTabFor(krel::string_ref text) {
    Tab::Type type = Tab::typeFromTextOrInvalid(text);
    if (type == Tab::Type::browser()) {
        warn("Initial tab of type 'Browser' set, converting to 'Browser0'");
        type = Tab::Type::browser0();
    }
    const krel::optional<Layout> page = pageOf(type);
    if (!page) {
        warn("Initial tab of type 'Invalid' set, converting to 'Dialpad'");
        return InitialTab{Tab::Type::keypad(), Layout::DialPad};
    }
    return InitialTab{type, *page};
}

krel::array<Tab::Type> TabServiceImpl_Desktop::parseTabOrder(krel::string_ref text) {
    return Tab::orderFromText(text);
}

krel::string TabServiceImpl_Desktop::guiTabOrder() const {
    const PreferenceKeys::GuiKeys_Desktop* gui = loadedKeys(_dependencies.guiDesktopKeys);
    return gui != nullptr ? gui->tabOrder.getCurrentValue() : krel::string();
}

krel::string TabServiceImpl_Desktop::tabOrderText() const {
    if (const PreferenceKeys::LibtessaraKeys_Desktop* desktop = loadedKeys(_dependencies.desktopKeys)) {
        krel::string second = desktop->tabOrder2.getCurrentValue();
        if (!second.empty())
            return second;
    }
    return guiTabOrder();
}

krel::optional<TabType> TabServiceImpl_Desktop::tabTypeForName(krel::array_const_ref<char> name) {
    const krel::optional<Tab::Type> type = Tab::typeFromText(name);
    if (!type)
        return {};
    TabService_Desktop& self = *this;
    if (!self.isTabAvailable(*type))
        return {};
    const krel::optional<TabType> kind = sdkKindOf(*type);
    if (!kind)
        return {};
    return isCoveredByBrowserTab(*kind) ? TabType::Browser() : *kind;
}

InitialTab TabServiceImpl_Desktop::getInitialTab() {
    // Asked before the settings have loaded (a window made without the SDK's settings), the key's
    // default stands in, rather than the key set's refusal ending the window's construction.
    const PreferenceKeys::LibtessaraKeys_Desktop* desktop = loadedKeys(_dependencies.desktopKeys);
    const krel::string text = desktop != nullptr ? desktop->initialTab.getCurrentValue() : krel::string("Keypad");
    return initialTabFor(text.view());
}

krel::array<Tab::Type> TabServiceImpl_Desktop::getTabOrder() {
    return parseTabOrder(tabOrderText().view());
}

bool TabServiceImpl_Desktop::isTabAvailable(Tab::Type type) {
    const krel::array<Tab::Type> order = getTabOrder();
    if (holds(order, type))
        return true;
    if (type == Tab::Type::browser())
        return holds(order, Tab::Type::browser0());
    if (type == Tab::Type::browser0()) {
        const krel::string gui = guiTabOrder();
        return !gui.empty() && holds(parseTabOrder(gui.view()), Tab::Type::browser());
    }
    return false;
}

bool TabServiceImpl_Desktop::messagingInOwnTab() {
    return holds(getTabOrder(), Tab::Type::messages());
}

krel::belts::belt<bool> TabServiceImpl_Desktop::messagingInOwnTabOnBelt() {
    return getTabOrderOnBelt().map(
        [](const krel::array<Tab::Type>& order) { return holds(order, Tab::Type::messages()); });
}

bool TabServiceImpl_Desktop::recentsWithoutMessages() {
    if (messagingInOwnTab())
        return true;
    // "always" shows the SMS tab, "never" hides it; "auto" shows it only where messaging is activated
    // and the messaging capabilities offer it, which this build has none of.
    const auto shared = _dependencies.sharedKeys.lock();
    const PreferenceKeys::LibtessaraSharedKeys* keys = shared ? shared->keysPointer() : nullptr;
    if (keys == nullptr)
        return true;
    return keys->showSmsTab.getCurrentValue() != PreferenceKeys::Data::ShowSmsTabPolicy::always();
}

krel::belts::belt<krel::array<Tab::Type>> TabServiceImpl_Desktop::getTabOrderOnBelt() {
    return krel::belts::combine_latest(
        keyBelt(_dependencies.guiDesktopKeys, &PreferenceKeys::GuiKeys_Desktop::tabOrder),
        keyBelt(_dependencies.desktopKeys, &PreferenceKeys::LibtessaraKeys_Desktop::tabOrder2),
        [](const krel::string& first, const krel::string& second) {
            return parseTabOrder(second.empty() ? first.view() : second.view());
        });
}

} // namespace Rurezizer::Tabs
