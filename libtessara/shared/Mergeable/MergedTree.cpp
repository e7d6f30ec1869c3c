#include "shared/Mergeable/MergedTree.h"

#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "krel_integer_text.h"
#include "krel_net_http_headers.h"
#include "krel_xml_writer.h"

#include "shared/Media/LocalizableText.h"

namespace Rurezizer::Mergeable {

namespace {

const krel::stable_array<char>& sourceName() {
    static const krel::stable_array<char> name = krel::stable_array<char>::uncounted("source");
    return name;
}
const krel::stable_array<char>& priorityName() {
    static const krel::stable_array<char> name = krel::stable_array<char>::uncounted("priority");
    return name;
}
const krel::stable_array<char>& generationName() {
    static const krel::stable_array<char> name = krel::stable_array<char>::uncounted("generation");
    return name;
}
const krel::stable_array<char>& idName() {
    static const krel::stable_array<char> name = krel::stable_array<char>::uncounted("id");
    return name;
}

std::string_view view(krel::string_ref text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// The identifying text of a child under a union's key.
krel::string_ref unionKey(const krel::xml::tree& child, krel::string_ref key) noexcept {
    if (key == krel::string_ref("@"))
        return child.data.view();
    return child.attributes.value_of(key).view();
}

// Children of `incoming` whose key no child of `existing` has (those appended during this union
// included) are appended to it as copies, in order.
void uniteChildren(krel::xml::tree& existing, const krel::xml::tree& incoming) {
    const krel::xml::attribute* keyAttribute = incoming.attributes.find("key");
    const krel::string_ref key = keyAttribute ? keyAttribute->value.view() : krel::string_ref("@");
    // A provisioning document may bring many children: a set of the keys seen keeps the union linear.
    // The views point into the children's shared texts, which the copies share and nothing changes.
    std::unordered_set<std::string_view> seen;
    seen.reserve(static_cast<std::size_t>(existing.nodes.size() + incoming.nodes.size()));
    for (const krel::xml::tree& child : existing.nodes)
        seen.insert(view(unionKey(child, key)));
    for (const krel::xml::tree& child : incoming.nodes) {
        if (seen.count(view(unionKey(child, key))) != 0)
            continue;
        const krel::xml::tree& added = existing.add_node(child);
        seen.insert(view(unionKey(added, key)));
    }
}

std::int32_t firstIndex(const krel::xml::tree& root, krel::string_ref name) noexcept {
    return root.find_node_index(name);
}

} // namespace

int ScopeCompare::operator()(const krel::optional<krel::stable_array<char>>& a,
                             const krel::optional<krel::stable_array<char>>& b) const noexcept {
    if (!a.has_value() || !b.has_value())
        return a.has_value() == b.has_value() ? 0 : (a.has_value() ? 1 : -1);
    return krel::compare(a.get_if()->view(), b.get_if()->view());
}

krel::optional<std::int32_t> parseAttributeNumber(krel::string_ref text) noexcept {
    std::int64_t value = 0;
    krel::string_ref rest;
    if (!krel::parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), text, &rest) ||
        !rest.empty())
        return krel::optional<std::int32_t>();
    return krel::optional<std::int32_t>(static_cast<std::int32_t>(value));
}

std::int32_t attributeNumber(krel::string_ref text) noexcept {
    const krel::optional<std::int32_t> number = parseAttributeNumber(text);
    return number.has_value() ? *number.get_if() : 0;
}

MergedTree::MergedTree(const krel::xml::tree& document, const Source& source, krel::shared_ptr<ChangeListener> listener)
    : _listener(std::move(listener)) {
    _root.name = document.name;
    _root.attributes = document.attributes;
    _root.nodes.reserve(document.nodes.size());
    for (const krel::xml::tree& child : document.nodes)
        _root.add_node(stampNode(krel::xml::tree(child), source));
    if (_listener)
        _listener->attached(*this);
}

MergedTree::MergedTree(const krel::xml::tree& document, PlainCopy) : _root(document) {}

krel::auto_ptr<MergedTree> MergedTree::fromXml(const krel::xml::tree& document) {
    return krel::auto_ptr<MergedTree>(new MergedTree(document, PlainCopy{}));
}

krel::auto_ptr<MergedTree> createMergedTree(const krel::xml::tree& document, const Source& source,
                                            krel::shared_ptr<ChangeListener> listener) {
    return krel::auto_ptr<MergedTree>(new MergedTree(document, source, std::move(listener)));
}

krel::auto_ptr<MergedTree> mergedTreeFromXml(const krel::xml::tree& document) {
    return MergedTree::fromXml(document);
}

krel::auto_ptr<MergedTree> createProvisionedItem(const krel::xml::tree& element, const Source& source) {
    krel::xml::tree stamped(element);
    if (stamped.attributes.value_of(krel::string_ref("priority")).empty()) {
        stamped.attributes.set(krel::stable_array<char>("source"), source.name);
        stamped.attributes.set(krel::stable_array<char>("priority"),
                               krel::stable_array<char>(krel::string::format("%{d}", source.priority)));
    }
    return createMergedTree(stamped, source);
}

MergedTree::~MergedTree() {
    for (auto& entry : _resolvers)
        entry.second->_tree = nullptr;
    _resolvers.clear();
}

krel::xml::tree stampNode(krel::xml::tree&& node, const Source& source) {
    if (node.attributes.find(sourceName()) == nullptr)
        node.attributes.append(krel::xml::attribute{sourceName(), source.name});
    if (node.attributes.find(priorityName()) == nullptr)
        node.attributes.append(
            krel::xml::attribute{priorityName(), krel::stable_array<char>(krel::string::format("%{d}", source.priority))});
    return std::move(node);
}

bool mergeNode(MergedTree& tree, const krel::xml::tree& incoming, const Filter::Base& filter) {
    krel::xml::tree& root = tree._root;
    const std::int32_t index = firstIndex(root, incoming.name);
    if (index < 0) {
        if (!filter.allows(incoming))
            return false;
        const krel::xml::tree& added = root.add_node(incoming);
        if (tree._listener)
            tree._listener->nodeAdded(added);
        return true;
    }
    if (!filter.allows(incoming))
        return false;

    krel::xml::tree& existing = root.nodes[index];
    const krel::xml::attribute* incomingGeneration = incoming.attributes.find(generationName());
    bool byGeneration = false;
    if (incomingGeneration != nullptr) {
        const krel::xml::attribute* existingGeneration = existing.attributes.find(generationName());
        byGeneration = existingGeneration == nullptr ||
                       attributeNumber(existingGeneration->value) < attributeNumber(incomingGeneration->value);
    }
    if (!byGeneration &&
        attributeNumber(incoming.attributes.value_of(priorityName())) <
            attributeNumber(existing.attributes.value_of(priorityName())))
        return false;

    krel::optional<krel::xml::tree> before;
    if (tree._listener)
        before.emplace(existing);
    existing.data = incoming.data;
    if (incoming.attributes.value_of("operation") == krel::string_ref("subnode-union")) {
        uniteChildren(existing, incoming);
    } else {
        krel::xml::node_list copies;
        copies.reserve(incoming.nodes.size());
        for (const krel::xml::tree& child : incoming.nodes)
            copies.append(krel::auto_ptr<krel::xml::tree>(new krel::xml::tree(child)));
        existing.nodes.swap(copies);
    }
    existing.attributes.set(priorityName(), incoming.attributes.value_of(priorityName()));
    existing.attributes.set(sourceName(), incoming.attributes.value_of(sourceName()));
    if (byGeneration)
        existing.attributes.set(generationName(), incomingGeneration->value);
    if (tree._listener)
        tree._listener->nodeChanged(*before.get_if(), existing);
    return true;
}

void mergeChildren(MergedTree& tree, const krel::xml::tree& document, const Filter::Base& filter) {
    for (const krel::xml::tree& child : document.nodes)
        mergeNode(tree, child, filter);
}

bool mergeXml(MergedTree& tree, krel::stable_array<char>&& name, krel::stable_array<char>&& value, const Source& source,
              const Filter::Base& filter) {
    return mergeNode(tree, stampNode(krel::xml::tree(std::move(name), std::move(value)), source), filter);
}

bool mergeXml(MergedTree& tree, krel::stable_array<char>&& name, const krel::stable_array<char>& value,
              const Source& source, const Filter::Base& filter) {
    return mergeNode(tree, stampNode(krel::xml::tree(std::move(name), value), source), filter);
}

bool mergeXml(MergedTree& tree, const krel::xml::tree& node, const Source& source, const Filter::Base& filter) {
    return mergeNode(tree, stampNode(krel::xml::tree(node), source), filter);
}

void removeNodes(MergedTree& tree, krel::string_ref name, const Source& source, const Filter::Base& filter) {
    // The name may be a node's own (the caller read it from the tree): it must outlive that node.
    const krel::string kept(name);
    name = kept.view();
    krel::xml::tree& root = tree._root;
    std::int32_t i = 0;
    while (i < root.nodes.size()) {
        const krel::xml::tree& candidate = root.nodes[i];
        if (!(candidate.name == name) || !filter.allows(candidate) ||
            source.priority < attributeNumber(candidate.attributes.value_of(priorityName()))) {
            ++i;
            continue;
        }
        const krel::auto_ptr<krel::xml::tree> removed = root.remove_node(i);
        if (tree._listener)
            tree._listener->nodeRemoved(*removed);
    }
}

void replaceNode(MergedTree& tree, krel::xml::tree&& node, const Source& source) {
    krel::xml::tree& root = tree._root;
    const std::int32_t index = firstIndex(root, node.name);
    if (index < 0) {
        const krel::xml::tree& added = root.add_node(stampNode(std::move(node), source));
        if (tree._listener)
            tree._listener->nodeAdded(added);
        return;
    }
    krel::xml::tree& existing = root.nodes[index];
    krel::optional<krel::xml::tree> before;
    if (tree._listener)
        before.emplace(existing);
    const krel::stable_array<char> keptSource = existing.attributes.value_of(sourceName());
    const krel::stable_array<char> keptPriority = existing.attributes.value_of(priorityName());
    const krel::stable_array<char> keptGeneration = existing.attributes.value_of(generationName());
    existing.data = std::move(node.data);
    existing.attributes = std::move(node.attributes);
    existing.nodes = std::move(node.nodes);
    existing.attributes.set(sourceName(), keptSource);
    existing.attributes.set(priorityName(), keptPriority);
    if (!keptGeneration.empty())
        existing.attributes.set(generationName(), keptGeneration);
    if (tree._listener)
        tree._listener->nodeChanged(*before.get_if(), existing);
}

void setId(MergedTree& tree, krel::stable_array<char>&& id) {
    krel::optional<krel::stable_array<char>> oldId;
    if (tree._listener)
        oldId.emplace(tree._root.attributes.value_of(idName()));
    tree._root.attributes.set(idName(), id);
    if (tree._listener) {
        tree._listener->idChanged(oldId, id);
        tree._listener->rootAttributeChanged(idName(), oldId, krel::optional<krel::stable_array<char>>(id));
    }
}

krel::shared_ptr<Placeholders::SynchronousXMLRefResolver> resolverFor(MergedTree& tree,
                                                                      krel::optional<krel::stable_array<char>>&& scope) {
    const krel::optional<krel::stable_array<char>> taken = std::move(scope);
    if (auto* found = tree._resolvers.find(taken))
        return *found;
    auto made = krel::make_shared<Placeholders::SynchronousXMLRefResolver>(&tree, taken);
    tree._resolvers.set(taken, made);
    return made;
}

const krel::stable_array<char>& nodeId(const krel::xml::tree& node) noexcept {
    return node.attributes.value_of(idName());
}

krel::pair<krel::optional<krel::stable_array<char>>, krel::stable_array<char>> valueWithSource(const krel::xml::tree& parent,
                                                                                               krel::string_ref name) {
    const std::int32_t index = parent.find_node_index(name);
    if (index < 0 || parent.nodes[index].data.empty())
        return {krel::optional<krel::stable_array<char>>(), krel::stable_array<char>()};
    const krel::xml::tree& child = parent.nodes[index];
    const krel::xml::attribute* source = child.attributes.find(sourceName());
    return {krel::optional<krel::stable_array<char>>(child.data),
            source ? source->value : krel::stable_array<char>::uncounted("default")};
}

krel::pair<krel::optional<bool>, krel::stable_array<char>> boolWithSource(const krel::xml::tree& parent,
                                                                          krel::string_ref name) {
    auto found = valueWithSource(parent, name);
    if (found.first.has_value()) {
        const krel::string_ref text = krel::network::http::trimmed(found.first.get_if()->view());
        if (text == krel::string_ref("1"))
            return {krel::optional<bool>(true), std::move(found.second)};
        if (text == krel::string_ref("0"))
            return {krel::optional<bool>(false), std::move(found.second)};
    }
    return {krel::optional<bool>(), krel::stable_array<char>()};
}

krel::pair<krel::optional<std::int32_t>, krel::stable_array<char>> intWithSource(const krel::xml::tree& parent,
                                                                                  krel::string_ref name) {
    auto found = valueWithSource(parent, name);
    if (found.first.has_value()) {
        const krel::optional<std::int32_t> number = parseAttributeNumber(found.first.get_if()->view());
        if (number.has_value())
            return {number, std::move(found.second)};
    }
    return {krel::optional<std::int32_t>(), krel::stable_array<char>()};
}

krel::stable_array<char> localizedValue(const krel::xml::tree& parent, krel::string_ref name) {
    const std::int32_t index = parent.find_node_index(name);
    if (index < 0)
        return krel::stable_array<char>();
    const krel::xml::tree& child = parent.nodes[index];
    return readLocalizableText(child, "value", LocalizableText{child.data, false, krel::stable_array<char>()}).text;
}

krel::string toXmlText(const krel::xml::tree& node, bool pretty) {
    return pretty ? krel::xml::to_string_indented(node, 2, 0) : krel::xml::to_string(node);
}

} // namespace Rurezizer::Mergeable

namespace Rurezizer::Placeholders {

SynchronousXMLRefResolver::SynchronousXMLRefResolver(Mergeable::MergedTree* tree,
                                                     krel::optional<krel::stable_array<char>> scope) noexcept
    : _tree(tree), _scope(std::move(scope)) {}

krel::optional<krel::stable_array<char>> SynchronousXMLRefResolver::resolve(
    krel::string_ref name, const krel::optional<krel::stable_array<char>>& scope) {
    if (_tree == nullptr || Mergeable::ScopeCompare()(scope, _scope) != 0)
        return krel::optional<krel::stable_array<char>>();
    const krel::xml::tree& root = _tree->root();
    const std::int32_t index = root.find_node_index(name);
    if (index < 0)
        return krel::optional<krel::stable_array<char>>();
    return krel::optional<krel::stable_array<char>>(root.nodes[index].data);
}

} // namespace Rurezizer::Placeholders
