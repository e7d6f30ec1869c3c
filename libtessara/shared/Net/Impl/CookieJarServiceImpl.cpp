#include "shared/Net/Impl/CookieJarServiceImpl.h"

#include "krel_encrypted_file_contents.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_message.h"
#include "krel_time.h"

namespace Rurezizer::Net {

namespace {

bool isOn(krel::array_const_ref<char> text) noexcept {
    if (text.size() == 1)
        return text[0] == '1';
    if (text.size() != 2)
        return false;
    return (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

// The key chain's CookieJar key; empty when it cannot give one.
Keychain::Key cookieJarKey(Keychain::KeychainService& keychain) {
    try {
        return keychain.getKey(Keychain::UseCase(Keychain::UseCase::Kind::CookieJar));
    } catch (const krel::exception&) {
        return {};
    }
}

} // namespace

CookieJarServiceImpl::CookieJarServiceImpl() = default;
CookieJarServiceImpl::~CookieJarServiceImpl() = default;

void CookieJarServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CookieJarServiceImpl, CookieJarService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CookieJarServiceImpl>()); }));
}

void CookieJarServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    _paths = resolver->resolve<Filesystem::PathService>();
    _keychain = resolver->resolve<Keychain::KeychainService>();
    _keys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
}

void CookieJarServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto callbacks = _contextCallbacks.lock())
        add(krel::handle2(callbacks->addBeforeApplicationResetCallback(
            ContextCallbacksService::Callback([this] { clearCookies(); }))));
}

bool CookieJarServiceImpl::enabled() const {
    const auto keys = _keys.lock();
    if (!keys || !keys->isLoaded())
        return false;
    return isOn(keys->keys().globalCookieJarForNetworkRequests.getStringValue().view());
}

krel::network::http::cookies* CookieJarServiceImpl::getGlobalCookieJar() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return enabled() ? &getOrLoadGlobalCookieJar() : nullptr;
}

void CookieJarServiceImpl::addCookies(const krel::network::http::cookies& cookies) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!enabled())
        return;
    getOrLoadGlobalCookieJar().merge(cookies);
    save();
}

void CookieJarServiceImpl::clearCookies() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!enabled())
        return;
    getOrLoadGlobalCookieJar().clear();
    save();
}

krel::network::http::cookies& CookieJarServiceImpl::getOrLoadGlobalCookieJar() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_jar) {
        _jar = std::make_unique<krel::network::http::cookies>();
        armChangeMessage();
        load();
    }
    return *_jar;
}

void CookieJarServiceImpl::armChangeMessage() {
    _jar->set_change_message(krel::make_message([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onCookiesChanged();
    }));
}

void CookieJarServiceImpl::onCookiesChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_jar)
        return;
    armChangeMessage();
    save();
}

void CookieJarServiceImpl::load() {
    const auto paths = _paths.lock();
    const auto keychain = _keychain.lock();
    if (!paths || !keychain)
        return;
    const Keychain::Key key = cookieJarKey(*keychain);
    if (key.empty())
        return;
    krel::array<unsigned char> bytes;
    const krel::string file = paths->getCookieJarPath().to_string();
    if (!krel::file_contents::load_encrypted(file.view(), key.view(), bytes) || bytes.empty())
        return;
    try {
        if (_jar->load(bytes.view()))
            _jar->remove_expired(krel::time::utc_now_calendar());
    } catch (const krel::exception&) {
        // A stored expiry outside the calendar: the file is unreadable, and the jar stays empty.
    }
}

void CookieJarServiceImpl::save() {
    const auto paths = _paths.lock();
    const auto keychain = _keychain.lock();
    if (!paths || !keychain || !_jar)
        return;
    const Keychain::Key key = cookieJarKey(*keychain);
    if (key.empty())
        return;
    const krel::filesystem2::path file = paths->getCookieJarPath();
    (void)krel::filesystem2::create_parent_directories(file);
    const krel::array<unsigned char> bytes = _jar->save();
    if (!krel::file_contents::atomic_save_encrypted(file.to_string().view(), key.view(), bytes.view()))
        if (auto log = krel::incident::log_warning(KREL_LOCATION))
            log.message("Failed to save the cookie jar").add_field("Path", file.to_string().view());
}

} // namespace Rurezizer::Net
