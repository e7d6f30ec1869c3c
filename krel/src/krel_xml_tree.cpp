#include "krel_xml_tree.h"

#include <new>

namespace krel::xml {

namespace {

// White space by the C library's classification in the C locale.
inline bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct copy_step {
    tree* target;
    const tree* source;
};

struct compare_step {
    const node_list* a;
    const node_list* b;
};

} // namespace

// ---- attribute_list -------------------------------------------------------------------------------

std::int32_t attribute_list::index_of(array_const_ref<char> name) const noexcept {
    for (std::int32_t i = 0; i < _items.size(); ++i)
        if (_items[i].name.view() == name)
            return i;
    return -1;
}

attribute* attribute_list::find(array_const_ref<char> name) noexcept {
    const std::int32_t i = index_of(name);
    return i < 0 ? nullptr : &_items[i];
}

const attribute* attribute_list::find(array_const_ref<char> name) const noexcept {
    const std::int32_t i = index_of(name);
    return i < 0 ? nullptr : &_items[i];
}

const stable_array<char>& attribute_list::value_of(array_const_ref<char> name) const noexcept {
    static const stable_array<char> empty;
    const attribute* found = find(name);
    return found ? found->value : empty;
}

attribute& attribute_list::get_or_add(const stable_array<char>& name) {
    if (attribute* found = find(name.view()))
        return *found;
    return _items.emplace_back(attribute{name, stable_array<char>()});
}

attribute& attribute_list::set(const stable_array<char>& name, stable_array<char> value) {
    attribute& a = get_or_add(name);
    a.value = std::move(value);
    return a;
}

attribute& attribute_list::append(attribute record) {
    return _items.emplace_back(std::move(record));
}

void attribute_list::remove(std::int32_t index) noexcept {
    _items.erase(index, 1);
}

bool attribute_list::remove(array_const_ref<char> name) noexcept {
    const std::int32_t i = index_of(name);
    if (i < 0)
        return false;
    _items.erase(i, 1);
    return true;
}

// ---- node_list ------------------------------------------------------------------------------------

node_list& node_list::operator=(node_list&& other) noexcept {
    if (this != &other) {
        clear();
        _items = std::move(other._items);
    }
    return *this;
}

std::int32_t node_list::find_index(array_const_ref<char> name, std::int32_t after) const noexcept {
    std::int32_t i = after < 0 ? 0 : after + 1;
    for (; i < _items.size(); ++i)
        if (_items[i]->name.view() == name)
            return i;
    return -1;
}

tree& node_list::append(auto_ptr<tree>&& node) {
    tree* raw = node.get();
    _items.push_back(raw);
    (void)node.release();
    return *raw;
}

tree& node_list::insert(std::int32_t index, auto_ptr<tree>&& node) {
    tree* raw = node.get();
    _items.insert(index, raw);
    (void)node.release();
    return *raw;
}

auto_ptr<tree> node_list::release(std::int32_t index) noexcept {
    auto_ptr<tree> out(_items[index]);
    _items.erase(index, 1);
    return out;
}

void node_list::erase(std::int32_t index) noexcept {
    tree* doomed = _items[index];
    _items.erase(index, 1);
    delete doomed;
}

void node_list::clear() noexcept {
    if (_items.empty())
        return;
    // The children of every node are moved onto one work list before the node itself is deleted, so no
    // node is ever destroyed with children left and the native stack stays flat at any depth (a document
    // from the network, or a tree built by code, can be nested arbitrarily deep).
    array<tree*> work;
    work.swap(_items);
    while (!work.empty()) {
        tree* node = work[work.size() - 1];
        work.pop_back();
        array<tree*>& grandchildren = node->nodes._items;
        if (!grandchildren.empty()) {
            try {
                work.append(grandchildren.view());
                grandchildren.clear();
            } catch (...) {
                // The work list could not grow: this node's own list deletes its children (the same
                // walk, with a list of its own).
            }
        }
        delete node;
    }
}

bool operator==(const node_list& a, const node_list& b) noexcept {
    if (&a == &b)
        return true;
    // Compared level by level with a work list; a list of pairs still to compare.
    array<compare_step> work;
    try {
        work.push_back({&a, &b});
        while (!work.empty()) {
            const compare_step step = work[work.size() - 1];
            work.pop_back();
            if (step.a->size() != step.b->size())
                return false;
            for (std::int32_t i = 0; i < step.a->size(); ++i) {
                const tree& x = (*step.a)[i];
                const tree& y = (*step.b)[i];
                if (!(x.name == y.name) || !(x.data == y.data) || !(x.attributes == y.attributes) ||
                    x.nodes.size() != y.nodes.size())
                    return false;
                if (!x.nodes.empty())
                    work.push_back({&x.nodes, &y.nodes});
            }
        }
    } catch (...) {
        // Only memory for the work list can fail; an answer cannot be given, and "unequal" is the one
        // that never makes a caller skip work it should do.
        return false;
    }
    return true;
}

// ---- tree -----------------------------------------------------------------------------------------

namespace {

// Copies the children of `source` below `target` (which has none), level by level with a work list.
void copy_children(tree& target, const tree& source) {
    if (source.nodes.empty())
        return;
    array<copy_step> work;
    work.push_back({&target, &source});
    while (!work.empty()) {
        const copy_step step = work[work.size() - 1];
        work.pop_back();
        step.target->nodes.reserve(step.source->nodes.size());
        for (const tree& child : step.source->nodes) {
            auto made = make_auto<tree>(child.name, child.data);
            made->attributes = child.attributes;
            tree& placed = step.target->nodes.append(std::move(made));
            if (!child.nodes.empty())
                work.push_back({&placed, &child});
        }
    }
}

} // namespace

tree::tree(const tree& other) : name(other.name), data(other.data), attributes(other.attributes) {
    copy_children(*this, other);
}

tree::tree(tree&& other) noexcept
    : name(std::move(other.name)), data(std::move(other.data)), nodes(std::move(other.nodes)),
      attributes(std::move(other.attributes)) {}

tree& tree::operator=(const tree& other) {
    if (this != &other) {
        tree copy(other);
        swap(copy);
    }
    return *this;
}

tree& tree::operator=(tree&& other) noexcept {
    if (this != &other) {
        tree taken(std::move(other));
        swap(taken);
    }
    return *this;
}

void tree::swap(tree& other) noexcept {
    name.swap(other.name);
    data.swap(other.data);
    nodes.swap(other.nodes);
    std::swap(attributes, other.attributes);
}

tree& tree::add_node() {
    return nodes.append(make_auto<tree>());
}

tree& tree::add_node(stable_array<char> node_name) {
    return nodes.append(make_auto<tree>(std::move(node_name)));
}

tree& tree::add_node(stable_array<char> node_name, stable_array<char> node_data) {
    return nodes.append(make_auto<tree>(std::move(node_name), std::move(node_data)));
}

tree& tree::add_node(const tree& node) {
    return nodes.append(make_auto<tree>(node));
}

tree& tree::add_node(tree&& node) {
    return nodes.append(make_auto<tree>(std::move(node)));
}

tree& tree::add_node(auto_ptr<tree>&& node) {
    return nodes.append(std::move(node));
}

tree& tree::insert_node(std::int32_t index, stable_array<char> node_name) {
    return nodes.insert(index, make_auto<tree>(std::move(node_name)));
}

tree& tree::insert_node(std::int32_t index, const tree& node) {
    return nodes.insert(index, make_auto<tree>(node));
}

tree& tree::insert_node(std::int32_t index, auto_ptr<tree>&& node) {
    return nodes.insert(index, std::move(node));
}

void tree::move_node(std::int32_t to, std::int32_t from) noexcept {
    if (to == from)
        return;
    array<tree*>& items = nodes._items;
    tree* moving = items[from];
    // A rotation of the range between the two positions: no allocation, so it cannot fail.
    if (from < to) {
        for (std::int32_t i = from; i < to; ++i)
            items[i] = items[i + 1];
    } else {
        for (std::int32_t i = from; i > to; --i)
            items[i] = items[i - 1];
    }
    items[to] = moving;
}

auto_ptr<tree> tree::remove_node(std::int32_t index) noexcept {
    return nodes.release(index);
}

std::int32_t tree::remove_nodes(array_const_ref<char> node_name) noexcept {
    array<tree*>& items = nodes._items;
    std::int32_t kept = 0;
    std::int32_t removed = 0;
    for (std::int32_t i = 0; i < items.size(); ++i) {
        tree* child = items[i];
        if (child->name.view() == node_name) {
            // The child's own list deletes its descendants without recursion.
            delete child;
            ++removed;
        } else {
            items[kept++] = child;
        }
    }
    items.erase_back(items.size() - kept);
    return removed;
}

tree* tree::find_node_with_attribute(array_const_ref<char> node_name, array_const_ref<char> attribute_name,
                                     array_const_ref<char> attribute_value) noexcept {
    for (tree& child : nodes) {
        if (child.name.view() != node_name)
            continue;
        const attribute* a = child.attributes.find(attribute_name);
        if (a && a->value.view() == attribute_value)
            return &child;
    }
    return nullptr;
}

const tree* tree::find_node_with_attribute(array_const_ref<char> node_name,
                                           array_const_ref<char> attribute_name,
                                           array_const_ref<char> attribute_value) const noexcept {
    return const_cast<tree*>(this)->find_node_with_attribute(node_name, attribute_name, attribute_value);
}

tree* tree::find_node(array_const_ref<char> first, array_const_ref<char> second) noexcept {
    const std::int32_t i = nodes.find_index(first);
    if (i < 0)
        return nullptr;
    tree& step = nodes[i];
    const std::int32_t j = step.nodes.find_index(second);
    return j < 0 ? nullptr : &step.nodes[j];
}

const tree* tree::find_node(array_const_ref<char> first, array_const_ref<char> second) const noexcept {
    return const_cast<tree*>(this)->find_node(first, second);
}

tree* tree::find_node(array_const_ref<char> first, array_const_ref<char> second,
                      array_const_ref<char> third) noexcept {
    tree* step = find_node(first, second);
    if (!step)
        return nullptr;
    const std::int32_t k = step->nodes.find_index(third);
    return k < 0 ? nullptr : &step->nodes[k];
}

const tree* tree::find_node(array_const_ref<char> first, array_const_ref<char> second,
                            array_const_ref<char> third) const noexcept {
    return const_cast<tree*>(this)->find_node(first, second, third);
}

const tree& tree::null_tree() noexcept {
    static const tree empty;
    return empty;
}

void tree::merge(const tree& source) {
    // Depth first in document order, like a recursive merge: each node's children are matched (and
    // appended when missing) before any of their subtrees is merged, and the pairs are taken from the
    // work list in source order.
    array<copy_step> work;
    work.push_back({this, &source});
    array<copy_step> level;
    while (!work.empty()) {
        const copy_step step = work[work.size() - 1];
        work.pop_back();
        tree& target = *step.target;
        const tree& from = *step.source;
        if (from.nodes.empty())
            target.data = from.data;
        level.clear();
        for (const tree& child : from.nodes) {
            const std::int32_t i = target.nodes.find_index(child.name.view());
            tree& into = i >= 0 ? target.nodes[i] : target.add_node(child.name);
            level.push_back({&into, &child});
        }
        for (const attribute& a : from.attributes)
            target.attributes.set(a.name, a.value);
        for (std::int32_t i = level.size(); i-- > 0;)
            work.push_back(level[i]);
    }
}

bool operator==(const tree& a, const tree& b) noexcept {
    if (!(a.name == b.name) || !(a.data == b.data) || !(a.attributes == b.attributes))
        return false;
    return a.nodes == b.nodes;
}

// ---- observer -------------------------------------------------------------------------------------

observer::~observer() = default;

bool observer::entity_reference(array_const_ref<char>, string&) {
    return false;
}

bool observer::character_reference(std::uint32_t, string&) {
    return false;
}

bool observer::characters(array_const_ref<char> bytes) {
    for (char c : bytes)
        if (!character(c))
            return false;
    return true;
}

// ---- tree_builder ---------------------------------------------------------------------------------

tree_builder::~tree_builder() {
    delete_open();
}

void tree_builder::delete_open() noexcept {
    // The open nodes are a chain (each is appended to its parent only when it ends), so each is deleted
    // on its own; their finished children go through the lists' flat deletion.
    for (std::int32_t i = _open.size(); i-- > 0;)
        delete _open[i];
    _open.clear();
}

bool tree_builder::element_begin(array_const_ref<char> name) {
    auto node = make_auto<tree>(stable_array<char>(name));
    _starts.push_back(_text.size());
    try {
        _open.push_back(node.get());
    } catch (...) {
        _starts.pop_back();
        throw;
    }
    (void)node.release();
    return true;
}

bool tree_builder::attribute(array_const_ref<char> name, array_const_ref<char> value) {
    if (_open.empty())
        return false;
    tree& node = *_open[_open.size() - 1];
    if (xml::attribute* found = node.attributes.find(name))
        found->value = value;
    else
        node.attributes.append(xml::attribute{stable_array<char>(name), stable_array<char>(value)});
    return true;
}

bool tree_builder::character(char byte) {
    if (_open.empty())
        return false;
    if (_open.size() < _text_depth)
        return true;
    if (_text.size() == _starts[_starts.size() - 1] && is_c_space(byte))
        return true;
    _text.push_back(byte);
    return true;
}

bool tree_builder::characters(array_const_ref<char> bytes) {
    if (_open.empty())
        return false;
    if (_open.size() < _text_depth)
        return true;
    const char* p = bytes.begin();
    const char* end = bytes.end();
    if (_text.size() == _starts[_starts.size() - 1])
        while (p != end && is_c_space(*p))
            ++p;
    if (p != end)
        _text.append(array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
    return true;
}

bool tree_builder::element_end() {
    if ((_root && !_replace_root) || _open.empty())
        return false;
    const std::int32_t start = _starts[_starts.size() - 1];
    std::int32_t stop = _text.size();
    while (stop > start && is_c_space(_text[stop - 1]))
        --stop;
    tree* node = _open[_open.size() - 1];
    // The data is made before anything is taken off the stacks, so a failure leaves the builder whole.
    node->data = stable_array<char>(array_const_ref<char>(_text.data() + start, stop - start));
    if (_open.size() > 1) {
        _open[_open.size() - 2]->nodes.append(auto_ptr<tree>(node));
    } else {
        _root.reset(node);
    }
    _open.pop_back();
    _starts.pop_back();
    _text.erase_back(_text.size() - start);
    return true;
}

bool tree_builder::element_end_named(array_const_ref<char> name) {
    if (_open.empty() || _open[_open.size() - 1]->name.view() != name)
        return false;
    return element_end();
}

void tree_builder::reset() {
    _root.reset();
    delete_open();
    _starts.clear();
    _text.clear();
}

} // namespace krel::xml
