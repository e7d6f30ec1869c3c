// The badge store of the SDK: a sorted map of counters kept in memory, read from badges.bson in the
// data folder when the services have started and written back (through "badges.bson.temp", synced
// and renamed over the file, then the folder synced) when the application goes to the background,
// resigns being active or terminates, only when something changed since the last load or save.
//
// badges.bson is one BSON document: {"channels": {<channel>: {"subchannels": {<subchannel>:
// {"count": int32 (int64 above 2147483647), "ids": [string...]}}}}}, members sorted by their bytes.
//
// Thread: the core message loop's; no lock. Destruction cancels notifications still queued and does
// not save.
#pragma once

#include "shared/Badges/BadgeManager.h"

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_handle.h"
#include "krel_json.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer {

class BadgeManagerImpl : public krel::enable_handle2_disposer, public BadgeManager {
public:
    struct Entry {
        BadgeKey key;
        BadgeValue value;
    };

    BadgeManagerImpl();
    ~BadgeManagerImpl() override;

    // Adds the definition (interface BadgeManager) to a bundle.
    static void registerService(krel::service_collection& bundle);

    // BadgeManager
    krel::handle2 addBadgeCountChangeCallback(krel::callback<void()>&& callback) override;
    bool processBadgeNotification(const krel::xml::tree& payload,
                                  const krel::stable_array<char>& defaultSubchannel) override;
    bool processBadgeRequest(const BadgeRequest& request) override;
    bool incrementBadge(const BadgeKey& key, const krel::string& id, krel::optional<unsigned> amount) override;
    bool setBadge(const BadgeKey& key, BadgeValue value, bool force) override;
    void clearChannel(krel::array_const_ref<char> channel) override;
    void clearAllBadges() override;
    unsigned getTotalBadgeCount() override;
    unsigned getChannelBadgeCount(krel::array_const_ref<char> channel) override;
    unsigned getSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                     krel::array_const_ref<char> subchannel) override;
    krel::optional<unsigned> findTotalBadgeCount() override;
    krel::optional<unsigned> findChannelBadgeCount(krel::array_const_ref<char> channel) override;
    krel::optional<unsigned> findSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                                      krel::array_const_ref<char> subchannel) override;
    krel::optional<unsigned> findBadgeCount(const BadgeKey& key) override;
    bool loadBadges() override;
    krel::array<krel::string> getChannels() override;
    krel::array<krel::string> getSubchannels(krel::array_const_ref<char> channel) override;

    // Writes the file when something changed; true when it was written. A failed write keeps the
    // changed mark, so the next lifecycle event tries again.
    virtual bool saveBadges();
    virtual void setModified(bool modified);
    // The data folder's "badges.bson"; an empty path when the path service is gone.
    virtual krel::filesystem2::path badgesFilePath();

    bool modified() const noexcept { return _modified; }
    const krel::array<Entry>& entries() const noexcept { return _badges; }

    // The document of the map, and the map of a document (the map emptied first; false, the map left
    // empty, when the bytes are no well-formed document). For the file and its fuzz target.
    static void serialize(const krel::array<Entry>& badges, krel::json::object& document);
    [[nodiscard]] static bool deserialize(krel::array_const_ref<unsigned char> bytes, krel::array<Entry>& badges);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    void triggerBadgeCountChangeCallbacks(bool modified);
    void runCallbacks();
    Entry& findOrInsert(const BadgeKey& key);

    krel::array<krel::weak_ptr<krel::callback<void()>>> _callbacks;
    krel::message::source _messageSource;
    krel::array<Entry> _badges;
    krel::weak_ptr<Filesystem::PathService> _pathService;
    bool _modified = false;
};

} // namespace Rurezizer
