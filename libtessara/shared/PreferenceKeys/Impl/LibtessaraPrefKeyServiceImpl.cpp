#include "shared/PreferenceKeys/Impl/LibtessaraPrefKeyServiceImpl.h"

#include <utility>

#include "shared/PreferenceKeys/ValueText.h"

namespace Rurezizer::PreferenceKeys {

LibtessaraPrefKeyServiceImpl::LibtessaraPrefKeyServiceImpl() = default;

LibtessaraPrefKeyServiceImpl::~LibtessaraPrefKeyServiceImpl() = default;

void LibtessaraPrefKeyServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LibtessaraPrefKeyServiceImpl, LibtessaraPrefKeyService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LibtessaraPrefKeyServiceImpl>()); }));
}

void LibtessaraPrefKeyServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    // Both are optional: a configuration without them gets the fixed answers of "no key set".
    try {
        _keySetService = resolver->resolve<KeySetService>();
    } catch (const krel::service_not_found_exception&) {
        _keySetService = krel::weak_ptr<KeySetService>();
    }
    try {
        _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    } catch (const krel::service_not_found_exception&) {
        _contextCallbacks = krel::weak_ptr<ContextCallbacksService>();
    }
}

void LibtessaraPrefKeyServiceImpl::services_started() {
    const krel::shared_ptr<ContextCallbacksService> callbacks = _contextCallbacks.lock();
    _keysProducer.next(Published());
    if (!callbacks)
        return;
    // The registrations are owned here, so the callbacks never run after the service is gone.
    _readyRegistration = callbacks->addSoftphonePrefKeysReadyCallback([this] { onPrefKeysReady(); });
    _destroyedRegistration = callbacks->addSoftphoneContextDestroyedCallback([this] { onContextDestroyed(); });
}

void LibtessaraPrefKeyServiceImpl::onPrefKeysReady() {
    Published published;
    published.keys = currentKeys();
    // Every key of the set dies with it; its first key stands for the whole.
    if (published.keys != nullptr)
        published.alive = published.keys->showGSMButton.lifetime();
    _keysProducer.next(published);
}

void LibtessaraPrefKeyServiceImpl::onContextDestroyed() {
    _keysProducer.next(Published());
}

LibtessaraSharedKeys* LibtessaraPrefKeyServiceImpl::currentKeys() const {
    const krel::shared_ptr<KeySetService> service = _keySetService.lock();
    if (!service)
        return nullptr;
    return &service->keys();
}

template <class T, class KeyType>
krel::belts::belt<T> LibtessaraPrefKeyServiceImpl::getKeyValueOnBelt(KeyType LibtessaraSharedKeys::*member) {
    // The producer holds a plain pointer to a key set that its service owns. It is followed only
    // while the set lives: a subscriber arriving after the service rebuilt or dropped its set, with
    // no notice from the context in between, would otherwise read a destroyed key set.
    return krel::belts::switch_on_next(_keysProducer.as_belt().map([member](const Published& published) {
        if (published.keys == nullptr || published.alive.expired())
            return krel::belts::empty<T>();
        return (published.keys->*member).getCurrentValueBelt();
    }));
}

template <class KeyType>
void LibtessaraPrefKeyServiceImpl::writeKeyText(KeyType LibtessaraSharedKeys::*member, krel::string_ref text) {
    LibtessaraSharedKeys* const keys = currentKeys();
    if (keys == nullptr)
        return;
    KeyType& key = keys->*member;
    key.setStringValue(text);
    // The mark stays until the settings file is saved, so an unchanged write still asks while an
    // earlier change waits; the scheduler keeps one update pending at most.
    if (key.changed() && _scheduleUpdate)
        _scheduleUpdate();
}

bool LibtessaraPrefKeyServiceImpl::isWebviewDebugEnabled() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys != nullptr && keys->webviewDebug.getCurrentValue();
}

void LibtessaraPrefKeyServiceImpl::setLastKnownSsoToken(krel::array_const_ref<char> token) {
    writeKeyText(&LibtessaraSharedKeys::lastKnownSsoToken, krel::string_ref(token.data(), token.size()));
}

krel::optional<krel::string> LibtessaraPrefKeyServiceImpl::getOffice365RedirectUrl() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    if (keys == nullptr)
        return krel::optional<krel::string>();
    return krel::optional<krel::string>(keys->office365.redirectUrl.getStringValue());
}

krel::optional<krel::string> LibtessaraPrefKeyServiceImpl::getGoogleRedirectUrl() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    if (keys == nullptr)
        return krel::optional<krel::string>();
    return krel::optional<krel::string>(keys->google.redirectUrl.getStringValue());
}

bool LibtessaraPrefKeyServiceImpl::isPushNotificationsEnabled() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys != nullptr && keys->pushNotificationsEnabled.getCurrentValue();
}

EulaState LibtessaraPrefKeyServiceImpl::getEulaState() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    if (keys == nullptr || keys->eulaUrl.getStringValue().empty())
        return EulaState::NotRequired();
    return keys->eulaAgreed.getCurrentValue() ? EulaState::Agreed() : EulaState::NotAgreed();
}

bool LibtessaraPrefKeyServiceImpl::isForwardingEnabled() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys != nullptr && keys->forwardingEnabled.getCurrentValue() && !keys->forwardingNumber.getStringValue().empty();
}

krel::belts::belt<bool> LibtessaraPrefKeyServiceImpl::isForwardingEnabledOnBelt() const {
    const LibtessaraSharedKeys* const keys = currentKeys();
    if (keys == nullptr)
        return krel::belts::empty<bool>();
    krel::belts::belt<krel::string> number = keys->forwardingNumber.getCurrentValueBelt();
    krel::belts::belt<bool> enabled = keys->forwardingEnabled.getCurrentValueBelt();
    return krel::belts::combine_latest(enabled, number, [](bool on, const krel::string& target) {
        return on && !target.empty();
    });
}

bool LibtessaraPrefKeyServiceImpl::isBusiness() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys != nullptr && keys->isBusiness.getCurrentValue();
}

krel::belts::belt<bool> LibtessaraPrefKeyServiceImpl::isBusinessOnBelt() {
    return getKeyValueOnBelt<bool>(&LibtessaraSharedKeys::isBusiness);
}

bool LibtessaraPrefKeyServiceImpl::isImmediateDndEnabled() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys != nullptr && keys->immediateDnd.getCurrentValue();
}

krel::belts::belt<bool> LibtessaraPrefKeyServiceImpl::isImmediateDndEnabledOnBelt() {
    return getKeyValueOnBelt<bool>(&LibtessaraSharedKeys::immediateDnd);
}

void LibtessaraPrefKeyServiceImpl::setImmediateDndEnabled(bool enabled) {
    writeKeyText(&LibtessaraSharedKeys::immediateDnd, krel::string_ref(enabled ? "1" : "0"));
}

int LibtessaraPrefKeyServiceImpl::getMaxAccounts() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys == nullptr ? 1 : keys->maxAccounts.getCurrentValue();
}

krel::belts::belt<int> LibtessaraPrefKeyServiceImpl::getMaxAccountsOnBelt() {
    return getKeyValueOnBelt<int>(&LibtessaraSharedKeys::maxAccounts);
}

krel::xml::tree LibtessaraPrefKeyServiceImpl::getDoNotDisturb() {
    const LibtessaraSharedKeys* const keys = currentKeys();
    return keys == nullptr ? krel::xml::tree() : keys->doNotDisturb.getCurrentValue();
}

krel::belts::belt<krel::xml::tree> LibtessaraPrefKeyServiceImpl::getDoNotDisturbOnBelt() {
    return getKeyValueOnBelt<krel::xml::tree>(&LibtessaraSharedKeys::doNotDisturb);
}

void LibtessaraPrefKeyServiceImpl::setDoNotDisturb(const krel::xml::tree& plan) {
    const krel::string text = ::PreferenceKeys::ValueText<krel::xml::tree>::format(plan);
    writeKeyText(&LibtessaraSharedKeys::doNotDisturb, text.view());
}

} // namespace Rurezizer::PreferenceKeys
