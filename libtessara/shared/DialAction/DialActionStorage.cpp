#include "shared/DialAction/DialActionStorage.h"

#include <functional>
#include <utility>

#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Mergeable/NodePriority.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace Rurezizer::DialAction {

namespace {

const krel::string_ref elementName("dialAction");
const krel::string_ref itemsName("items");
const krel::string_ref actionName("action");

} // namespace

namespace Sources {
Mergeable::Source legacy() { return Mergeable::Source{krel::stable_array<char>("legacy"), 1}; }
Mergeable::Source provisioning() { return Mergeable::Source{krel::stable_array<char>("provisioning"), 10}; }
Mergeable::Source extProv() { return Mergeable::Source{krel::stable_array<char>("extProv"), 20}; }
} // namespace Sources

Storage::Storage() : Storage(Filesystem::platformDataPath() / krel::string_ref("dialActions.xml")) {}

Storage::Storage(krel::filesystem2::path file) : Typed(std::move(file)) {
    tree = krel::xml::tree(krel::stable_array<char>("dialActions"));
}

Storage::~Storage() = default;

krel::auto_ptr<Mergeable::MergedTree> Storage::mergedTreeFor(const krel::xml::tree& element,
                                                             const Mergeable::Source& source) {
    return Mergeable::createProvisionedItem(element, source);
}

krel::string Storage::derivedId(const krel::xml::tree& element) { return Mergeable::derivedNodeId(element); }

void Storage::onLoaded(bool) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A second load replaces the document, so the items follow it instead of piling up beside the
    // ones made from the first.
    _items.clear();
    const krel::xml::tree& items = itemsNode();
    _items.reserve(items.nodes.size());
    for (const krel::xml::tree& child : items.nodes)
        _items.push_back(mergedTreeFor(child, Sources::legacy()));
}

bool Storage::save() {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::xml::tree& items = itemsNode();
    for (std::int32_t i = 0; i < _items.size() && i < items.nodes.size(); ++i)
        items.nodes[i] = _items[i]->root();
    if (!Typed::save())
        return false;
    postChangeNotifications();
    return true;
}

std::int32_t Storage::indexOf(krel::string_ref id) const noexcept {
    for (std::int32_t i = 0; i < _items.size(); ++i)
        if (Mergeable::nodeId(_items[i]->root()).view() == id)
            return i;
    return -1;
}

const Mergeable::MergedTree* Storage::find(krel::string_ref id) const noexcept {
    const std::int32_t i = indexOf(id);
    return i < 0 ? nullptr : _items[i].get();
}

krel::xml::tree& Storage::itemsNode() {
    const std::int32_t i = tree.find_node_index(itemsName);
    return i < 0 ? tree.add_node(krel::stable_array<char>(itemsName)) : tree.nodes[i];
}

bool Storage::merge(Mergeable::MergedTree& element) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::xml::tree& incoming = element.root();
    if (incoming.name.view() != elementName)
        return false;
    if (Mergeable::nodeId(incoming).empty())
        Mergeable::setId(element, krel::stable_array<char>(derivedId(incoming).view()));
    const krel::stable_array<char> id = Mergeable::nodeId(incoming);
    const krel::stable_array<char> action = incoming.attributes.value_of(actionName);
    const std::int32_t index = indexOf(id.view());

    if (index < 0) {
        // Removing what is not there changes nothing; storing the removal as an action would offer
        // the user an entry that exists only to delete itself.
        if (action.view() == krel::string_ref("remove"))
            return false;
        const auto pos = Mergeable::valueWithSource(incoming, krel::string_ref("pos")).first;
        const bool front = pos.has_value() && pos.get_if()->view() == krel::string_ref("front");
        krel::xml::tree& items = itemsNode();
        if (front) {
            items.insert_node(0, incoming);
            _items.insert(0, Mergeable::MergedTree::fromXml(incoming));
        } else {
            items.add_node(incoming);
            _items.push_back(Mergeable::MergedTree::fromXml(incoming));
        }
        return true;
    }

    if (Mergeable::nodePriority(_items[index]->root()) > Mergeable::nodePriority(incoming))
        return false;
    if (action.view() == krel::string_ref("remove")) {
        _items.erase(index, 1);
        krel::xml::tree& items = itemsNode();
        if (index < items.nodes.size())
            items.nodes.erase(index);
        return true;
    }
    if (!action.empty())
        return false;
    // Only the children merge: the stored element keeps the priority it was first stored with.
    Mergeable::mergeChildren(*_items[index], incoming, Mergeable::Filter::AllAllowed());
    syncItemNode(index);
    return true;
}

void Storage::syncItemNode(std::int32_t index) {
    if (index < 0 || index >= _items.size())
        return;
    krel::xml::tree& items = itemsNode();
    if (index < items.nodes.size())
        items.nodes[index] = _items[index]->root();
}

int Storage::AddressCompare::operator()(const void* a, const void* b) const noexcept {
    const std::less<const void*> less;
    return less(a, b) ? -1 : less(b, a) ? 1 : 0;
}

void Storage::addObserver(const void* owner, krel::callback<void()> callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!callback) {
        removeObserver(owner);
        return;
    }
    _observers.set(owner, std::move(callback));
}

void Storage::removeObserver(const void* owner) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _observers.erase(owner);
}

void Storage::postChangeNotifications() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _changeSource.post(krel::make_message([this] { notifyObservers(); }));
}

void Storage::notifyObservers() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // An observer may add or remove observers, itself included: the owners are taken first and each
    // is looked up again when its turn comes, so a removed one is never called.
    krel::array<const void*> owners;
    owners.reserve(_observers.size());
    for (const auto& entry : _observers)
        owners.push_back(entry.first);
    for (const void* owner : owners) {
        const krel::callback<void()>* found = _observers.find(owner);
        if (found == nullptr)
            continue;
        const krel::callback<void()> callback = *found;
        callback();
    }
}

std::unique_ptr<NumberRewriting::Rewriter> itemRewriter(const Mergeable::MergedTree& item) {
    auto rewriter = std::make_unique<NumberRewriting::Rewriter>();
    const krel::xml::tree& root = item.root();
    const std::int32_t index = root.find_node_index(krel::string_ref("rewriting"));
    rewriter->loadFromXml(index < 0 ? krel::xml::tree::null_tree() : root.nodes[index]);
    return rewriter;
}

} // namespace Rurezizer::DialAction
