#include "shared/SoftphoneContext.h"

#include "krel_incident.h"
#include "shared/EventHistory/EventHistoryConfidentialMove.h"
#include "shared/EventHistory/EventHistorySqlStorage.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

#if __has_include("shared/EventHistory/EventHistoryEmptyStorage.h")
#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#define SOFTPHONE_HAS_EMPTY_EVENT_STORAGE 1
#endif

namespace Rurezizer {

namespace {

#ifndef SOFTPHONE_HAS_EMPTY_EVENT_STORAGE
// Until the event history has its in-memory store: one that keeps nothing and finds nothing.
class KeepNothingStorage final : public EventHistory::Storage {
public:
    explicit KeepNothingStorage(bool useLegacyStream) : Storage(useLegacyStream) {}

    bool getEvents(EventHistory::EventList&, const Query&, const QueryPage&) override { return true; }
    std::int32_t countEventsInRange(const Query&, const QueryPage&) override { return 0; }
    bool saveEvent(EventHistory::Event&) override { return true; }
    bool beginTransaction() override { return true; }
    bool commitTransaction() override { return true; }
    bool rollbackTransaction() override { return true; }
    std::int32_t countEvents(const Query&) override { return 0; }
    std::int32_t getUnreadCount(const StreamQuery&) override { return 0; }
    bool renameEventStream(krel::array_const_ref<char>, krel::array_const_ref<char>) override { return true; }
    krel::string rematchEventStream(krel::array_const_ref<char> key) override { return krel::string(key); }
    bool getEventStreams(EventHistory::EventStreamList&, const StreamQuery&, const QueryPage&) override {
        return true;
    }
    bool saveEventStream(EventHistory::EventStream&) override { return true; }
    bool moveEventToStream(EventHistory::EventPointer<EventHistory::Event>&&, krel::array_const_ref<char>) override {
        return true;
    }
    std::int32_t countEventStreams(const StreamQuery&) override { return 0; }
    bool deleteEventStream(krel::array_const_ref<char>) override { return true; }
    bool deleteMatchingEventStreams(const StreamQuery&) override { return true; }
    bool deleteAllEvents() override { return true; }
    bool deleteMatchingEvents(const Query&) override { return true; }
    bool deleteEvents(const krel::array_set<std::uint32_t>&) override { return true; }
    bool getUnreferencedAttachments(krel::array<TypedValue>& out, std::int32_t) override {
        out.clear();
        return true;
    }
    bool deleteUnreferencedAttachment(std::uint32_t, krel::array_const_ref<char>) override { return true; }
    bool deleteUnreferencedAttachments() override { return true; }
    EventHistory::EventPointer<EventHistory::Event> getDraft(const krel::optional<krel::string>&) override {
        return {};
    }
    bool getDrafts(EventHistory::EventList&) override { return true; }
    bool saveDraft(EventHistory::Event&) override { return true; }
    bool deleteDraft(const krel::optional<krel::string>&) override { return true; }
    bool getDistinctValues(krel::array_set<krel::string>& out, const Query&, krel::array_const_ref<char>) override {
        out.clear();
        return true;
    }
};
#endif

template <class T> Context::Owned<T> owned(T* object) {
    return Context::Owned<T>(object, [](T* o) { delete o; });
}

Context::Owned<EventHistory::Storage> emptyStorage(bool useLegacyStream) {
#ifdef SOFTPHONE_HAS_EMPTY_EVENT_STORAGE
    return owned<EventHistory::Storage>(new EventHistory::EmptyStorage(useLegacyStream, {}));
#else
    return owned<EventHistory::Storage>(new KeepNothingStorage(useLegacyStream));
#endif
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
