#include "shared/Badges/Impl/BadgeManagerImpl.h"

#include "shared/Filesystem/PathService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"

#include "krel_bson.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_xml_tree.h"

#include <cstring>

namespace Rurezizer {

namespace {

// Three-way comparison of the bytes; on a tie over the common length the shorter text comes first.
int compareBytes(krel::array_const_ref<char> a, krel::array_const_ref<char> b) noexcept {
    const std::int32_t common = a.size() < b.size() ? a.size() : b.size();
    if (common > 0) {
        if (const int c = std::memcmp(a.data(), b.data(), static_cast<std::size_t>(common)))
            return c;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compareKeys(const BadgeKey& a, krel::array_const_ref<char> channel, krel::array_const_ref<char> subchannel) {
    const int c = compareBytes(a.channel.view(), channel);
    return c != 0 ? c : compareBytes(a.subchannel.view(), subchannel);
}

// The data text of the first child named `name`; empty when there is none.
krel::array_const_ref<char> childText(const krel::xml::tree& node, const char* name) {
    const std::int32_t index = node.find_node_index(krel::array_const_ref<char>(name));
    return index < 0 ? krel::array_const_ref<char>() : node.nodes[index].data.view();
}

// An unsigned decimal number between 0 and 4294967295 covering the whole text; 0 otherwise.
std::uint32_t parseCount(krel::array_const_ref<char> text) {
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu)
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

void insertSortedUnique(krel::array<krel::string>& names, const krel::string& name) {
    std::int32_t lo = 0, hi = names.size();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (compareBytes(names[mid].view(), name.view()) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < names.size() && names[lo].view() == name.view())
        return;
    names.insert(lo, name);
}

bool writeFileThroughTemp(const krel::string& path, krel::array_const_ref<unsigned char> bytes) {
    krel::string temp(path);
    temp += ".temp";
    namespace file = krel::filesystem2::file;
    bool written = false;
    {
        file::file_handle f = file::open(temp, file::create_always | file::access_write);
        if (!f)
            return false;
        try {
            (void)file::write(f, bytes.data(), bytes.size());
            file::flush(f);
            written = true;
        } catch (const krel::exception&) {
        }
        if (file::close(f) != file::close_status::closed)
            written = false;
    }
    // The rename replaces the file whole and is itself synced with the folder, so a crash leaves
    // either the old counters or the new ones.
    if (written &&
        krel::filesystem2::move_file(temp, path, true) == krel::filesystem2::file_operation_result::success)
        return true;
    (void)krel::filesystem2::delete_file(temp);
    return false;
}

} // namespace

BadgeManagerImpl::BadgeManagerImpl() = default;

BadgeManagerImpl::~BadgeManagerImpl() {
    _messageSource.cancel_all();
}

void BadgeManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BadgeManagerImpl, BadgeManager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BadgeManagerImpl>()); }));
}

void BadgeManagerImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    if (const auto lifecycle = resolver->resolve<Application::Lifecycle>().lock()) {
        Application::Lifecycle::Callbacks callbacks;
        callbacks.didEnterBackground = [this] { (void)saveBadges(); };
        callbacks.willResignActive = [this] { (void)saveBadges(); };
        callbacks.willTerminate = [this] { (void)saveBadges(); };
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
    }
}

void BadgeManagerImpl::services_started() {
    (void)loadBadges();
}

krel::handle2 BadgeManagerImpl::addBadgeCountChangeCallback(krel::callback<void()>&& callback) {
    krel::shared_ptr<krel::callback<void()>> block = krel::make_shared<krel::callback<void()>>(std::move(callback));
    _callbacks.push_back(krel::weak_ptr<krel::callback<void()>>(block));
    return krel::handle2(std::move(block));
}

void BadgeManagerImpl::triggerBadgeCountChangeCallbacks(bool modified) {
    _modified = modified;
    _messageSource.post(krel::make_message([this] { runCallbacks(); }));
}

void BadgeManagerImpl::runCallbacks() {
    std::int32_t live = 0;
    for (std::int32_t i = 0; i < _callbacks.size(); ++i) {
        const krel::shared_ptr<krel::callback<void()>> callback = _callbacks[i].lock();
        if (!callback)
            continue;
        (*callback)();
        // A callback may register another one; the list is re-read on every step.
        _callbacks[live++] = _callbacks[i];
    }
    _callbacks.erase(live, _callbacks.size() - live);
}

BadgeManagerImpl::Entry& BadgeManagerImpl::findOrInsert(const BadgeKey& key) {
    std::int32_t lo = 0, hi = _badges.size();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (compareKeys(_badges[mid].key, key.channel.view(), key.subchannel.view()) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < _badges.size() && compareKeys(_badges[lo].key, key.channel.view(), key.subchannel.view()) == 0)
        return _badges[lo];
    _badges.insert(lo, Entry{key, BadgeValue{}});
    return _badges[lo];
}

bool BadgeManagerImpl::incrementBadge(const BadgeKey& key, const krel::string& id, krel::optional<unsigned> amount) {
    Entry& entry = findOrInsert(key);
    if (!id.empty()) {
        for (const krel::string& known : entry.value.ids)
            if (known.view() == id.view())
                return false;
        entry.value.ids.push_back(id);
    }
    entry.value.count += amount.has_value() ? *amount : 1u;
    triggerBadgeCountChangeCallbacks(true);
    return true;
}

bool BadgeManagerImpl::setBadge(const BadgeKey& key, BadgeValue value, bool force) {
    if (!key.subchannel.empty()) {
        Entry& entry = findOrInsert(key);
        if (!force && entry.value == value)
            return false;
        entry.value = std::move(value);
        triggerBadgeCountChangeCallbacks(true);
        return true;
    }
    const krel::optional<unsigned> current = findSubchannelBadgeCount(key.channel.view(), {});
    if (!force && (current.has_value() ? *current : 0u) == value.count)
        return false;
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _badges.size(); ++i)
        if (_badges[i].key.channel.view() != key.channel.view())
            _badges[kept++] = std::move(_badges[i]);
    _badges.erase(kept, _badges.size() - kept);
    if (value.count != 0)
        findOrInsert(BadgeKey{key.channel, krel::string()}).value = BadgeValue{value.count, value.ids};
    triggerBadgeCountChangeCallbacks(true);
    return true;
}

void BadgeManagerImpl::clearChannel(krel::array_const_ref<char> channel) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < _badges.size(); ++i)
        if (_badges[i].key.channel.view() != channel)
            _badges[kept++] = std::move(_badges[i]);
    const bool removed = kept != _badges.size();
    _badges.erase(kept, _badges.size() - kept);
    if (removed)
        triggerBadgeCountChangeCallbacks(true);
}

void BadgeManagerImpl::clearAllBadges() {
    _badges.clear();
    triggerBadgeCountChangeCallbacks(true);
}

krel::optional<unsigned> BadgeManagerImpl::findTotalBadgeCount() {
    if (_badges.empty())
        return {};
    unsigned sum = 0;
    for (const Entry& e : _badges)
        sum += e.value.count;
    return sum;
}

krel::optional<unsigned> BadgeManagerImpl::findChannelBadgeCount(krel::array_const_ref<char> channel) {
    return findSubchannelBadgeCount(channel, {});
}

krel::optional<unsigned> BadgeManagerImpl::findSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                                                    krel::array_const_ref<char> subchannel) {
    bool found = false;
    unsigned sum = 0;
    for (const Entry& e : _badges) {
        if (e.key.channel.view() != channel || (!subchannel.empty() && e.key.subchannel.view() != subchannel))
            continue;
        found = true;
        sum += e.value.count;
    }
    return found ? krel::optional<unsigned>(sum) : krel::optional<unsigned>();
}

krel::optional<unsigned> BadgeManagerImpl::findBadgeCount(const BadgeKey& key) {
    return findSubchannelBadgeCount(key.channel.view(), key.subchannel.view());
}

unsigned BadgeManagerImpl::getTotalBadgeCount() {
    const auto n = findTotalBadgeCount();
    return n.has_value() ? *n : 0u;
}

unsigned BadgeManagerImpl::getChannelBadgeCount(krel::array_const_ref<char> channel) {
    const auto n = findChannelBadgeCount(channel);
    return n.has_value() ? *n : 0u;
}

unsigned BadgeManagerImpl::getSubchannelBadgeCount(krel::array_const_ref<char> channel,
                                                   krel::array_const_ref<char> subchannel) {
    const auto n = findSubchannelBadgeCount(channel, subchannel);
    return n.has_value() ? *n : 0u;
}

krel::array<krel::string> BadgeManagerImpl::getChannels() {
    krel::array<krel::string> out;
    for (const Entry& e : _badges)
        insertSortedUnique(out, e.key.channel);
    return out;
}

krel::array<krel::string> BadgeManagerImpl::getSubchannels(krel::array_const_ref<char> channel) {
    krel::array<krel::string> out;
    for (const Entry& e : _badges)
        if (e.key.channel.view() == channel)
            insertSortedUnique(out, e.key.subchannel);
    return out;
}

bool BadgeManagerImpl::processBadgeRequest(const BadgeRequest& request) {
    const BadgeKey key{request.channel, request.subChannel.has_value() ? *request.subChannel : krel::string()};
    if (const auto* count = request.action.get_if<BadgeRequest::Count>()) {
        (void)setBadge(key, BadgeValue{count->value, {}}, false);
    } else if (const auto* increment = request.action.get_if<BadgeRequest::Increment>()) {
        if (request.ids.has_value()) {
            for (const krel::string& id : *request.ids)
                (void)incrementBadge(key, id, increment->amount);
        } else {
            (void)incrementBadge(key, krel::string(), increment->amount);
        }
    }
    return true;
}

bool BadgeManagerImpl::processBadgeNotification(const krel::xml::tree& payload,
                                                const krel::stable_array<char>& defaultSubchannel) {
    const std::int32_t badgeIndex = payload.find_node_index(krel::array_const_ref<char>("badge"));
    if (badgeIndex < 0)
        return false;
    const krel::xml::tree& badge = payload.nodes[badgeIndex];
    BadgeKey key;
    key.channel = krel::string(childText(badge, "channel"));
    key.subchannel = badge.find_node_index(krel::array_const_ref<char>("subchannel")) >= 0
                         ? krel::string(childText(badge, "subchannel"))
                         : krel::string(defaultSubchannel.view());
    if (childText(badge, "increment") == krel::array_const_ref<char>("1")) {
        (void)incrementBadge(key, krel::string(childText(badge, "id")), {});
        return true;
    }
    BadgeValue value;
    value.count = parseCount(childText(badge, "count"));
    const std::int32_t idsIndex = badge.find_node_index(krel::array_const_ref<char>("ids"));
    if (idsIndex >= 0)
        for (const krel::xml::tree& id : badge.nodes[idsIndex].nodes)
            value.ids.push_back(krel::string(id.data.view()));
    (void)setBadge(key, std::move(value), false);
    return true;
}

void BadgeManagerImpl::setModified(bool modified) {
    _modified = modified;
}

krel::filesystem2::path BadgeManagerImpl::badgesFilePath() {
    const auto service = _pathService.lock();
    if (!service)
        return {};
    return service->getDataPath() / krel::string_ref("badges.bson");
}

void BadgeManagerImpl::serialize(const krel::array<Entry>& badges, krel::json::object& document) {
    document.reset();
    krel::json::dict& channels = document.as_dict()["channels"].as_dict();
    for (const Entry& e : badges) {
        krel::json::dict& subchannels = channels[e.key.channel].as_dict()["subchannels"].as_dict();
        krel::json::dict& counter = subchannels[e.key.subchannel].as_dict();
        counter["count"].set_int(e.value.count);
        krel::json::array& ids = counter["ids"].as_array();
        for (const krel::string& id : e.value.ids)
            ids.push_back(krel::json::object(id));
    }
}

bool BadgeManagerImpl::deserialize(krel::array_const_ref<unsigned char> bytes, krel::array<Entry>& badges) {
    badges.clear();
    krel::json::object document;
    if (!krel::bson::parse(bytes, document))
        return false;
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("deserialized badge manager");
        s.add_field("Data", document);
    }
    const krel::json::dict* root = document.dict_if();
    const krel::json::object* channels = root ? root->find(krel::string_ref("channels")) : nullptr;
    if (!channels || !channels->dict_if())
        return true;
    for (const auto& [channel, channelValue] : *channels->dict_if()) {
        const krel::json::dict* channelDict = channelValue.dict_if();
        const krel::json::object* subchannels = channelDict ? channelDict->find(krel::string_ref("subchannels")) : nullptr;
        if (!subchannels || !subchannels->dict_if())
            continue;
        for (const auto& [subchannel, counter] : *subchannels->dict_if()) {
            BadgeValue value;
            if (const krel::json::dict* members = counter.dict_if()) {
                const krel::json::object* count = members->find(krel::string_ref("count"));
                if (count && count->get_kind() == krel::json::int_kind)
                    value.count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(count->to_int()));
                const krel::json::object* ids = members->find(krel::string_ref("ids"));
                if (ids && ids->array_if())
                    for (const krel::json::object& id : *ids->array_if())
                        value.ids.push_back(id.string_if() ? *id.string_if() : krel::string());
            }
            // Channels and subchannels come out of the document sorted by their bytes already, the
            // order the map keeps.
            badges.push_back(Entry{BadgeKey{channel, subchannel}, std::move(value)});
        }
    }
    return true;
}

bool BadgeManagerImpl::loadBadges() {
    const krel::filesystem2::path path = badgesFilePath();
    if (path.empty())
        return false;
    krel::array<unsigned char> bytes;
    if (!krel::file_contents::load(path.to_string(), bytes))
        return false;
    (void)deserialize(bytes, _badges);
    triggerBadgeCountChangeCallbacks(false);
    return true;
}

bool BadgeManagerImpl::saveBadges() {
    if (!_modified)
        return false;
    const krel::filesystem2::path path = badgesFilePath();
    if (path.empty())
        return false;
    krel::json::object document;
    serialize(_badges, document);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("serializing badge manager");
        s.add_field("Data", document);
    }
    krel::array<unsigned char> bytes;
    if (!krel::bson::serialize(bytes, document))
        return false;
    if (!writeFileThroughTemp(path.to_string(), bytes))
        return false;
    setModified(false);
    return true;
}

} // namespace Rurezizer
