#include "shared/ActionButtons/ActionButtonsStorage.h"

#include <utility>

#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/DataSync/DataSyncStateService.h"
#include "shared/Filesystem/FileStorageService.h"
#include "shared/Mergeable/NodePriority.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer::ActionButtons {

namespace {

const krel::string_ref itemName("item");
const krel::string_ref actionName("action");

krel::xml::tree& childMade(krel::xml::tree& parent, krel::string_ref name) {
    const std::int32_t i = parent.find_node_index(name);
    return i < 0 ? parent.add_node(krel::stable_array<char>(name)) : parent.nodes[i];
}

} // namespace

Storage::Dependencies Storage::Dependencies::fromRegistry() {
    Dependencies d;
    d.settings = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>();
    d.downloader.dataSync = SdkServiceHolder::get<DataSync::DataSyncStateService>();
    d.downloader.contextCallbacks = SdkServiceHolder::get<ContextCallbacksService>();
    d.downloader.files = SdkServiceHolder::get<Filesystem::FileStorageService>();
    return d;
}

Storage::Storage() = default;

Storage::Storage(Dependencies dependencies) : _settings(std::move(dependencies.settings)) {
    _downloader = std::make_unique<ActionButtonDownloader>(*this, std::move(dependencies.downloader));
    loadLegacyItems();
}

Storage::~Storage() {
    // The downloader's completion and subscriptions refer to the items.
    _downloader.reset();
}

krel::xml::tree* Storage::itemsNode(bool make) {
    const auto service = _settings.lock();
    ::PreferenceKeys::Settings* settings = service ? service->settings() : nullptr;
    if (settings == nullptr)
        return nullptr;
    krel::xml::tree* node = &settings->mutableDocument();
    for (const char* name : {"proxy", "actionButtons", "items"}) {
        if (make) {
            node = &childMade(*node, name);
            continue;
        }
        const std::int32_t i = node->find_node_index(krel::string_ref(name));
        if (i < 0)
            return nullptr;
        node = &node->nodes[i];
    }
    return node;
}

void Storage::loadLegacyItems() {
    // Looking is no reason to change the document: the element is made by the first item.
    krel::xml::tree* items = itemsNode(false);
    if (items == nullptr)
        return;
    // The stamped trees go back into the document, so that both sides hold the same trees from the
    // start (the file changes only with the next save).
    for (krel::xml::tree& child : items->nodes) {
        _items.push_back(Mergeable::createProvisionedItem(child, Account::Sources::legacy()));
        child = _items.back()->root();
    }
}

std::int32_t Storage::indexOfId(krel::array_const_ref<char> id) const noexcept {
    for (std::int32_t i = 0; i < _items.size(); ++i)
        if (Mergeable::nodeId(_items[i]->root()).view() == id)
            return i;
    return -1;
}

krel::string Storage::derivedId(const krel::xml::tree& item) { return Mergeable::derivedNodeId(item); }

bool Storage::applyItem(Mergeable::MergedTree& item) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_downloader)
        _downloader->itemsChanged();
    const krel::xml::tree& incoming = item.root();
    if (incoming.name.view() != itemName)
        return false;
    if (Mergeable::nodeId(incoming).empty())
        Mergeable::setId(item, krel::stable_array<char>(derivedId(incoming).view()));
    const krel::stable_array<char> id = Mergeable::nodeId(incoming);
    const krel::stable_array<char> action = incoming.attributes.value_of(actionName);
    const std::int32_t index = indexOfId(id.view());
    krel::xml::tree* items = itemsNode();

    if (index < 0) {
        if (action.view() == krel::string_ref("remove"))
            return false;
        const auto pos = Mergeable::valueWithSource(incoming, krel::string_ref("pos")).first;
        const bool front = pos.has_value() && pos.get_if()->view() == krel::string_ref("front");
        if (front) {
            if (items)
                items->insert_node(0, incoming);
            _items.insert(0, Mergeable::MergedTree::fromXml(incoming));
        } else {
            if (items)
                items->add_node(incoming);
            _items.push_back(Mergeable::MergedTree::fromXml(incoming));
        }
        return true;
    }

    if (Mergeable::nodePriority(incoming) < Mergeable::nodePriority(_items[index]->root()))
        return false;
    if (action.view() == krel::string_ref("remove")) {
        _items.erase(index, 1);
        if (items && index < items->nodes.size())
            items->nodes.erase(index);
        return true;
    }
    if (!action.empty())
        return false;
    Mergeable::mergeChildren(*_items[index], incoming, Mergeable::Filter::AllAllowed());
    if (items && index < items->nodes.size())
        items->nodes[index] = _items[index]->root();
    return true;
}

bool Storage::save() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto service = _settings.lock();
    ::PreferenceKeys::Settings* settings = service ? service->settings() : nullptr;
    krel::xml::tree* items = itemsNode();
    if (settings == nullptr || items == nullptr)
        return false;
    // The settings side is rebuilt whole, so that it cannot drift from the list even when another
    // writer of the settings document changed the element.
    items->nodes.clear();
    for (const auto& item : _items)
        items->add_node(item->root());
    if (!settings->save()) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("The action buttons could not be saved");
        return false;
    }
    _messageSource.post(krel::make_message([this] { notifyListeners(); }));
    return true;
}

void Storage::addListener(const void* owner, krel::callback<void()> listener) {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (Listener& entry : _listeners)
        if (entry.owner == owner) {
            entry.callback = std::move(listener);
            return;
        }
    _listeners.push_back(Listener{owner, std::move(listener)});
}

void Storage::removeListener(const void* owner) noexcept {
    for (std::int32_t i = 0; i < _listeners.size(); ++i)
        if (_listeners[i].owner == owner) {
            _listeners.erase(i, 1);
            return;
        }
}

void Storage::notifyListeners() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A listener may remove listeners, itself included: the owners are taken first and each is
    // looked up again when its turn comes.
    krel::array<const void*> owners;
    for (const Listener& entry : _listeners)
        owners.push_back(entry.owner);
    for (const void* owner : owners)
        for (const Listener& entry : _listeners)
            if (entry.owner == owner) {
                krel::callback<void()> call = entry.callback;
                if (call)
                    call();
                break;
            }
}

} // namespace Rurezizer::ActionButtons
