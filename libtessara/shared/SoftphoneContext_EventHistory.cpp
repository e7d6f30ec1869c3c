#include "shared/SoftphoneContext.h"

#include "krel_incident.h"
#include "shared/EventHistory/EventHistoryConfidentialMove.h"
#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

template <class T> Context::Owned<T> owned(T* object) {
    return Context::Owned<T>(object, [](T* o) { delete o; });
}

Context::Owned<EventHistory::Storage> emptyStorage(bool useLegacyStream) {
    return owned<EventHistory::Storage>(new EventHistory::EmptyStorage(useLegacyStream, {}));
}

krel::shared_ptr<Filesystem::PathService> pathService() {
    auto paths = SdkServiceHolder::get<Filesystem::PathService>().lock();
    if (!paths)
        krel::raise(krel::runtime_exception("Filesystem::PathService not available"), KREL_LOCATION);
    return paths;
}

} // namespace

EventHistory::Storage* Context::currentEventHistoryStorageOrNull() noexcept {
    return currentEventHistoryStorage();
}

void Context::openEventHistory() {
    const PreferenceKeys::LibtessaraSharedKeys& keys = sharedKeys();
    const bool legacy = keys.useLegacyStream.getCurrentValue();
    const krel::string type = keys.historyStorageType.getStringValue();
    const krel::string_ref kind = type.view();
    if (kind == krel::string_ref("sql")) {
        const auto paths = pathService();
        const krel::string path = (paths->getDataPath() / "eventHistory.db").to_string();
        setEventHistoryStorage(owned<EventHistory::Storage>(new EventHistory::SqlStorage(path, legacy, {}, paths)));
        return;
    }
    if (kind != krel::string_ref("confidentialsql")) {
        setEventHistoryStorage(emptyStorage(legacy));
        return;
    }
    const auto paths = pathService();
    const krel::string plain = (paths->getDataPath() / "eventHistory.db").to_string();
    const krel::string confidential = (paths->getDataPath() / "eventHistory.sdb").to_string();
    // The key before anything else: a key store that is locked or unreadable stops the start here,
    // with the plain history still in its file.
    Keychain::Key key;
    {
        const auto keychain = SdkServiceHolder::get<Keychain::KeychainService>().lock();
        if (!keychain)
            krel::raise(krel::runtime_exception("Keychain::KeychainService not available"), KREL_LOCATION);
        key = keychain->getKey(Keychain::UseCase(Keychain::UseCase::Kind::History));
    }
    if (key.empty())
        krel::raise(krel::runtime_exception("No key for the confidential event history"), KREL_LOCATION);
    // The move logs its own failure; the plain file then stays for the next start to try again,
    // and this run writes to the encrypted file.
    const EventHistory::ConfidentialMoveOutcome outcome =
        EventHistory::moveToConfidential(plain.view(), confidential.view(), key.view(), legacy, paths);
    if (outcome == EventHistory::ConfidentialMoveOutcome::moved)
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("The event history moved to the confidential store");
            s.add_field("State", krel::string_ref("moved"));
        }
    setEventHistoryStorage(
        owned<EventHistory::Storage>(new EventHistory::SqlStorage(confidential, legacy, key.view(), paths)));
    // The key's bytes are wiped when it goes.
}

} // namespace Rurezizer
