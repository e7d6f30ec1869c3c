#include "krel_xml_tree.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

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

// ---- list storage ---------------------------------------------------------------------------------

namespace {

// The node pool that serves this thread's new nodes, growing lists and value texts, if any.
thread_local internal::block_carver* current_carver = nullptr;

struct node_slab;
void release_slab(node_slab* slab, std::int32_t pieces) noexcept;

// While a list deletes its subtree, the pieces given back to one block in a row are counted here and
// handed over in one atomic step: a tree torn down whole gives back most of a block's pieces together.
struct give_back_batch {
    node_slab* slab = nullptr;
    std::int32_t pieces = 0;

    void flush() noexcept;
};

thread_local give_back_batch* batching = nullptr;

} // namespace

namespace internal {

namespace {

constexpr std::uint32_t pooled_distance_shift = 13;
constexpr std::uint32_t pooled_distance_mask = 0x3FFFF;

template <class T> T* allocate_list_block(std::int32_t capacity) {
    if (capacity > hidden::array_capacity_limit(sizeof(T)))
        throw_capacity_too_large(KREL_LOCATION);
    auto* block = static_cast<std::int32_t*>(
        ::operator new(8 + static_cast<std::size_t>(capacity) * sizeof(T)));
    block[0] = 0;
    block[1] = capacity;
    return reinterpret_cast<T*>(block + 2);
}

} // namespace

template <class T> list_storage<T>::list_storage(const list_storage& other) : _data(empty_data()) {
    if (other.empty())
        return;
    list_storage made;
    made._data = allocate_list_block<T>(other.size());
    for (const T& element : other)
        made.emplace_back(element);
    swap(made);
}

template <class T> list_storage<T>& list_storage<T>::operator=(const list_storage& other) {
    if (this != &other) {
        list_storage copy(other);
        swap(copy);
    }
    return *this;
}

template <class T> void list_storage<T>::reserve(std::int32_t n) {
    if (capacity() >= n)
        return;
    move_to(n);
}

template <class T> void list_storage<T>::grow(std::int32_t needed) {
    move_to(hidden::array_next_capacity(size(), needed, hidden::array_capacity_limit(sizeof(T))));
}

template <class T> void list_storage<T>::move_to(std::int32_t capacity) {
    list_storage fresh;
    if (current_carver)
        fresh = current_carver->list<T>(capacity);
    else
        fresh._data = allocate_list_block<T>(capacity);
    const std::int32_t n = size();
    for (std::int32_t i = 0; i < n; ++i)
        ::new (static_cast<void*>(fresh._data + i)) T(std::move(_data[i]));
    fresh.header()[0] = n;
    // The old block, its elements now moved from, goes with `fresh`.
    swap(fresh);
}

template <class T> void list_storage<T>::append(array_const_ref<T> elements) {
    const std::int32_t n = elements.size();
    if (n <= 0)
        return;
    // The elements may lie in this list's own block, which growing frees: a copy of the list keeps them.
    list_storage kept;
    if (capacity() - size() < n) {
        if (elements.data() >= _data && elements.data() < _data + size()) {
            kept = *this;
            elements = array_const_ref<T>(kept._data + (elements.data() - _data), n);
        }
        grow(n);
    }
    for (const T& element : elements)
        emplace_back(element);
}

template <class T> void list_storage<T>::insert(std::int32_t index, T value) {
    const std::int32_t n = size();
    if (index == n) {
        emplace_back(std::move(value));
        return;
    }
    if (n == capacity())
        grow(1);
    ::new (static_cast<void*>(_data + n)) T(std::move(_data[n - 1]));
    ++header()[0];
    for (std::int32_t i = n - 1; i > index; --i)
        _data[i] = std::move(_data[i - 1]);
    _data[index] = std::move(value);
}

template <class T> void list_storage<T>::erase(std::int32_t index, std::int32_t count) noexcept {
    const std::int32_t n = size();
    for (std::int32_t i = index; i + count < n; ++i)
        _data[i] = std::move(_data[i + count]);
    erase_back(count);
}

template <class T> void list_storage<T>::erase_back(std::int32_t n) noexcept {
    std::int32_t* h = header();
    while (n-- > 0) {
        --h[0];
        _data[h[0]].~T();
    }
}

template <class T>
list_storage<T> list_storage<T>::adopt_pooled(void* header, std::int32_t capacity, std::size_t distance) noexcept {
    auto* words = static_cast<std::int32_t*>(header);
    words[0] = 0;
    words[1] = static_cast<std::int32_t>(pooled_bit | static_cast<std::uint32_t>(distance / 8) << pooled_distance_shift |
                                         static_cast<std::uint32_t>(capacity));
    list_storage made;
    made._data = reinterpret_cast<T*>(words + 2);
    return made;
}

template <class T> void list_storage<T>::free() noexcept {
    if (_data == empty_data())
        return;
    clear();
    std::int32_t* h = header();
    const auto word = static_cast<std::uint32_t>(h[1]);
    hidden::secure_zero(_data, static_cast<std::size_t>(capacity()) * sizeof(T));
    _data = empty_data();
    if (word & pooled_bit) {
        auto* pool = reinterpret_cast<hidden::block_pool*>(
            reinterpret_cast<char*>(h) - std::size_t{8} * ((word >> pooled_distance_shift) & pooled_distance_mask));
        pool->give_back(pool, 1);
    } else {
        ::operator delete(h);
    }
}

} // namespace internal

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
    give_back_batch batch;
    const bool outermost = !batching;
    if (outermost)
        batching = &batch;
    internal::list_storage<tree*> work;
    work.swap(_items);
    while (!work.empty()) {
        tree* node = work[work.size() - 1];
        work.pop_back();
        internal::list_storage<tree*>& grandchildren = node->nodes._items;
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
    if (outermost) {
        batching = nullptr;
        batch.flush();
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
    internal::list_storage<tree*>& items = nodes._items;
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
    internal::list_storage<tree*>& items = nodes._items;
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

// ---- node blocks ----------------------------------------------------------------------------------

namespace {

// A block that one reader carves its nodes, list storage and texts from. `live` counts what has been
// lent out and not yet given back plus a credit the reader holds while it still carves from the block,
// so carving needs no atomic operation and the block is freed by whichever thread gives back the last
// piece (a node deleted, a list freed, the last reference to a text dropped).
struct node_slab : hidden::block_pool {
    std::atomic<std::int32_t> live;
    std::int32_t room;
};

// A node carries no word naming its block: blocks are aligned to a page of slab_page_bytes, and the first
// slot of every page the block's nodes reach holds a pointer to the block's head, so a node finds its
// block by rounding its address down. Nodes are carved upwards from the front, 32-byte aligned, and
// everything else downwards from the back, so no other piece ever covers a page's first slot that a
// node needs. A node made on the heap sits 8 bytes into a 16-byte aligned block of its own, which is how
// delete tells the two apart.
constexpr std::size_t slab_page_bytes = 4096;
constexpr std::size_t node_slot_bytes = sizeof(tree);
// The block starts with the first page's pointer, padding, then the head: one node slot in all.
constexpr std::size_t slab_head_bytes = node_slot_bytes;
constexpr std::size_t slab_head_offset = slab_head_bytes - sizeof(node_slab);
constexpr std::size_t heap_node_prefix = 8;
constexpr std::size_t heap_node_alignment = 16;
// Blocks grow with the document, so a short one costs one small block and a long one few large ones. No
// block is larger than its carver allows (at most this), which keeps them below the heap's trimming size:
// a block of 64 KB or more freed makes the allocator give memory back that the next document faults in
// again. A block asks the heap for a whole number of pages less the heap's own word in front of it, so
// that blocks made one after another from the top of the heap each begin on a page and the alignment
// leaves no gap before them.
constexpr std::int32_t slab_first_bytes = static_cast<std::int32_t>(slab_page_bytes);
constexpr std::int32_t slab_max_bytes = 32 * 1024;
constexpr std::size_t heap_word_bytes = sizeof(std::size_t);
// Pieces larger than this take a block of their own, so a long text never wastes the rest of a block.
constexpr std::int32_t slab_piece_limit = 2048;
// More than a block can ever lend (each piece is at least 16 bytes).
constexpr std::int32_t slab_credit = 1 << 24;

static_assert(node_slot_bytes == 32 && alignof(tree) <= 8 && slab_head_bytes >= sizeof(node_slab) + sizeof(void*));
static_assert(slab_page_bytes % node_slot_bytes == 0 && heap_node_prefix % node_slot_bytes != 0);
static_assert(slab_max_bytes / 16 < slab_credit);

char* slab_base(node_slab* slab) noexcept {
    return reinterpret_cast<char*>(slab) - slab_head_offset;
}

void release_slab(node_slab* slab, std::int32_t pieces) noexcept {
    if (slab->live.fetch_sub(pieces, std::memory_order_acq_rel) == pieces) {
        char* base = slab_base(slab);
        slab->~node_slab();
        std::free(base);
    }
}

void give_back_batch::flush() noexcept {
    if (slab)
        release_slab(std::exchange(slab, nullptr), std::exchange(pieces, 0));
}

void give_back_to_slab(hidden::block_pool* pool, std::int32_t pieces) noexcept {
    auto* slab = static_cast<node_slab*>(pool);
    if (give_back_batch* batch = batching) {
        if (batch->slab != slab) {
            batch->flush();
            batch->slab = slab;
        }
        batch->pieces += pieces;
        return;
    }
    release_slab(slab, pieces);
}

constexpr std::size_t round_up8(std::size_t n) noexcept {
    return (n + 7) & ~std::size_t{7};
}

} // namespace

void* tree::operator new(std::size_t size) {
    if (size == sizeof(tree) && current_carver)
        return current_carver->node();
    auto* block = static_cast<char*>(::operator new(heap_node_prefix + size, std::align_val_t{heap_node_alignment}));
    return block + heap_node_prefix;
}

void* tree::operator new(std::size_t size, tree_builder& builder) {
    // Types made from a node keep their own sizes; only nodes themselves fit the block's slots.
    return size == sizeof(tree) ? builder._carver.node() : operator new(size);
}

void tree::operator delete(void* node) noexcept {
    if (!node)
        return;
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    if (address % heap_node_alignment == heap_node_prefix) {
        ::operator delete(static_cast<char*>(node) - heap_node_prefix, std::align_val_t{heap_node_alignment});
        return;
    }
    give_back_to_slab(*reinterpret_cast<node_slab* const*>(address & ~(slab_page_bytes - 1)), 1);
}

void tree::operator delete(void* node, tree_builder&) noexcept {
    operator delete(node);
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

namespace {

// Texts longer than this are seldom repeated within a document; they get blocks of their own.
constexpr std::int32_t table_text_limit = 64;
// The table is a small two-way cache of the texts met last, not a set of every text of the document: it
// has to stay in the processor's cache, since a look-up that misses there costs more than the block it
// would save. It starts small for the short documents most readers see and grows with the misses.
constexpr std::int32_t table_first_slots = 64;
constexpr std::int32_t table_max_slots = 4096;
// Values that missed are remembered by a tag for a while longer than the table keeps texts, so that one met
// again some hundreds of elements later still gets in.
constexpr std::int32_t ghosts_per_slot = 4;

// The 1 to 7 bytes at p as one word, without a byte loop: two overlapping loads cover them.
inline std::uint64_t load_tail(const char* p, std::int32_t n) noexcept {
    if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        return (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    const auto byte = [p](std::int32_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

// Byte equality of two texts of length n (1 to 64) without a call for the short ones, which are nearly
// all of them: overlapping loads cover every byte once or twice.
inline bool same_bytes(const char* a, const char* b, std::int32_t n) noexcept {
    if (n < 8)
        return load_tail(a, n) == load_tail(b, n);
    if (n > 16)
        return std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The key of a text's first bytes: all of a text shorter than 8 (exact among texts of one length), the
// first 8 bytes of a longer one.
inline std::uint64_t text_head(const char* p, std::int32_t n) noexcept {
    if (n < 8)
        return load_tail(p, n);
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint64_t text_hash(const char* p, std::int32_t n) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n);
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
        h ^= h >> 32;
    }
    if (n > 0) {
        h = (h ^ load_tail(p, n)) * 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

// A shared string made without the process-wide cache. Values and character data are mostly one-off:
// the cache would take a lock for each of them and then keep a reference of its own to every value of
// every document read (credentials in provisioning documents among them) until the entry is replaced.
stable_array<char> uncached_text(array_const_ref<char> text) {
    const std::int32_t n = text.size();
    if (n == 0)
        return stable_array<char>();
    if (n > hidden::array_capacity_limit(1))
        throw_capacity_too_large(KREL_LOCATION);
    // The block holds exactly the text and its terminator, which is what the last release wipes.
    char* data = static_cast<char*>(hidden::array_allocate(static_cast<std::size_t>(n) + 1));
    std::memcpy(data, text.data(), static_cast<std::size_t>(n));
    data[n] = '\0';
    ::new (static_cast<void*>(data - hidden::array_header_bytes)) hidden::stable_array_header{1, n};
    return hidden::stable_array_access::adopt_reference(data);
}

} // namespace

stable_array<char> value_text(array_const_ref<char> text) {
    return current_carver ? current_carver->text(text) : uncached_text(text);
}

node_pool::scope::scope(node_pool& pool) noexcept : _outer(std::exchange(current_carver, &pool._carver)) {}

node_pool::scope::~scope() {
    current_carver = _outer;
}

tree_builder::~tree_builder() {
    delete_open();
}

namespace internal {

void block_carver::open(std::size_t bytes) {
    // Whole pages: the first block one, then twice the last up to the carver's largest, at least enough for
    // the piece.
    std::size_t total = !_slab ? slab_first_bytes : std::min<std::size_t>(2 * (slab_head_bytes + heap_word_bytes + _room), _largest);
    const std::size_t needed = bytes + slab_head_bytes + heap_word_bytes;
    if (total < needed)
        total = (needed + slab_page_bytes - 1) & ~(slab_page_bytes - 1);
    const std::size_t allocated = total - heap_word_bytes;
    const auto room = static_cast<std::int32_t>(allocated - slab_head_bytes);
    // Neither the aligned operator new nor aligned_alloc, which may round the size up to the alignment and
    // so undo the fit.
    void* memory = nullptr;
    if (posix_memalign(&memory, slab_page_bytes, allocated) != 0)
        throw std::bad_alloc();
    retire();
    auto* slab = ::new (static_cast<char*>(memory) + slab_head_offset) node_slab{{&give_back_to_slab}, {slab_credit}, room};
    *static_cast<node_slab**>(memory) = slab;
    _slab = slab;
    _used = 0;
    _top = room;
    _room = room;
    _lent = 0;
}

char* block_carver::carve(std::size_t bytes) {
    if (!_slab || static_cast<std::size_t>(_top - _used) < bytes)
        open(bytes);
    _top -= static_cast<std::int32_t>(bytes);
    ++_lent;
    return slab_base(static_cast<node_slab*>(_slab)) + slab_head_bytes + _top;
}

void* block_carver::node() {
    for (;;) {
        if (_slab) {
            char* front = slab_base(static_cast<node_slab*>(_slab)) + slab_head_bytes;
            std::int32_t at = _used;
            const bool page_start = (slab_head_bytes + static_cast<std::size_t>(at)) % slab_page_bytes == 0;
            if (page_start)
                at += static_cast<std::int32_t>(node_slot_bytes);
            if (_top - at >= static_cast<std::int32_t>(node_slot_bytes)) {
                if (page_start)
                    *reinterpret_cast<node_slab**>(front + _used) = static_cast<node_slab*>(_slab);
                _used = at + static_cast<std::int32_t>(node_slot_bytes);
                ++_lent;
                return front + at;
            }
        }
        open(2 * node_slot_bytes);
    }
}

void block_carver::retire() noexcept {
    if (!_slab)
        return;
    give_back_to_slab(static_cast<node_slab*>(std::exchange(_slab, nullptr)), slab_credit - _lent);
    _used = 0;
    _top = 0;
    _room = 0;
    _lent = 0;
}

stable_array<char> block_carver::text(array_const_ref<char> text) {
    const std::int32_t n = text.size();
    if (n == 0)
        return stable_array<char>();
    if (n > slab_piece_limit)
        return uncached_text(text);
    const std::size_t slots = round_up8(static_cast<std::size_t>(n) + 1);
    char* piece = carve(hidden::pooled_prefix_bytes + hidden::array_header_bytes + slots);
    *reinterpret_cast<hidden::block_pool**>(piece) = static_cast<node_slab*>(_slab);
    char* header = piece + hidden::pooled_prefix_bytes;
    char* data = header + hidden::array_header_bytes;
    ::new (static_cast<void*>(header)) hidden::stable_array_header{hidden::stable_pooled_bit | 1, n};
    std::memcpy(data, text.data(), static_cast<std::size_t>(n));
    // The bytes after the terminator are zero, as in every shared string's block.
    std::memset(data + n, 0, slots - static_cast<std::size_t>(n));
    return hidden::stable_array_access::adopt_reference(data);
}

template <class T> list_storage<T> block_carver::list(std::int32_t capacity) {
    const std::size_t bytes = 8 + round_up8(static_cast<std::size_t>(capacity) * sizeof(T));
    list_storage<T> made;
    if (bytes > static_cast<std::size_t>(slab_piece_limit)) {
        made._data = allocate_list_block<T>(capacity);
        return made;
    }
    char* piece = carve(bytes);
    return list_storage<T>::adopt_pooled(piece, capacity, static_cast<std::size_t>(piece - static_cast<char*>(_slab)));
}

} // namespace internal

void tree_builder::delete_open() noexcept {
    // The open nodes are a chain with no children of their own yet (finished children wait in _done), so
    // each is deleted on its own; the finished ones delete their subtrees through the lists' flat walk.
    for (std::int32_t i = _open.size(); i-- > 0;)
        delete _open[i].node;
    _open.clear();
    for (std::int32_t i = _done.size(); i-- > 0;)
        delete _done[i];
    _done.clear();
}

constexpr std::int32_t text_credit = 64;

tree_builder::table_slot& tree_builder::table_slot::operator=(table_slot&& other) noexcept {
    if (this != &other) {
        give_back();
        hash = other.hash;
        text = std::move(other.text);
        head = other.head;
        // A slot moved from matches nothing.
        length = std::exchange(other.length, 0);
        credit = std::exchange(other.credit, 0);
    }
    return *this;
}

void tree_builder::table_slot::give_back() noexcept {
    // The slot's own reference is still held, so this never drops the count to zero.
    if (credit > 0)
        hidden::stable_count(text.data()).fetch_sub(std::exchange(credit, 0), std::memory_order_release);
}

stable_array<char> tree_builder::table_slot::hand_out() {
    if (credit == 0) {
        hidden::stable_count(text.data()).fetch_add(text_credit, std::memory_order_relaxed);
        credit = text_credit;
    }
    --credit;
    return hidden::stable_array_access::adopt_reference(text.data());
}

stable_array<char> tree_builder::shared_text(array_const_ref<char> text, bool through_cache) {
    if (text.empty())
        return stable_array<char>();
    if (text.size() > table_text_limit)
        return through_cache ? stable_array<char>(text) : _carver.text(text);
    if (_table.empty()) {
        _table.resize(table_first_slots);
        _ghosts.resize(table_first_slots * ghosts_per_slot);
    }
    const std::int32_t n = text.size();
    const std::uint64_t h = text_hash(text.data(), n);
    const std::uint64_t head = text_head(text.data(), n);
    // Only the bytes past the head are read from the kept text.
    const auto same = [&](const table_slot& slot) {
        return slot.hash == h && slot.length == n && slot.head == head &&
               (n <= 8 || same_bytes(slot.text.data() + 8, text.data() + 8, n - 8));
    };
    table_slot* way = &_table[static_cast<std::int32_t>(h) & (_table.size() - 2)];
    if (same(way[0]))
        return way[0].hand_out();
    if (same(way[1])) {
        // The most recent hit of a pair stays in the first way, so the second is the one replaced.
        std::swap(way[0], way[1]);
        return way[0].hand_out();
    }
    stable_array<char> made = through_cache ? stable_array<char>(text) : _carver.text(text);
    if (!through_cache) {
        std::uint32_t& ghost = _ghosts[static_cast<std::int32_t>(h >> 40) & (_ghosts.size() - 1)];
        const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1;
        if (ghost != tag) {
            ghost = tag;
            return made;
        }
        ghost = 0;
    }
    if (++_table_misses > 2 * _table.size() && _table.size() < table_max_slots) {
        grow_table();
        way = &_table[static_cast<std::int32_t>(h) & (_table.size() - 2)];
    }
    way[1] = std::move(way[0]);
    way[0].hash = h;
    way[0].head = head;
    way[0].length = n;
    // No credit yet: most texts met once are never met again.
    way[0].text = made;
    return made;
}

void tree_builder::grow_table() {
    array<table_slot> bigger;
    bigger.resize(_table.size() * 4);
    const std::int32_t mask = bigger.size() - 2;
    // Second ways first, so that where two entries meet again the more recent one ends in the first way.
    for (std::int32_t w = 1; w >= 0; --w) {
        for (std::int32_t i = w; i < _table.size(); i += 2) {
            table_slot& old = _table[i];
            if (old.text.empty())
                continue;
            table_slot* way = &bigger[static_cast<std::int32_t>(old.hash) & mask];
            way[1] = std::move(way[0]);
            way[0] = std::move(old);
        }
    }
    _table.swap(bigger);
    _ghosts.clear();
    _ghosts.resize(_table.size() * ghosts_per_slot);
    _table_misses = 0;
}

void tree_builder::flush_attributes() {
    if (_pending.empty())
        return;
    internal::list_storage<xml::attribute>& items = _open[_open.size() - 1].node->attributes._items;
    // Reserved first, so the moves below cannot fail half-way.
    if (items.empty())
        items = _carver.list<xml::attribute>(_pending.size());
    else
        items.reserve(items.size() + _pending.size());
    for (xml::attribute& a : _pending)
        items.emplace_back(std::move(a));
    _pending.clear();
}

bool tree_builder::element_begin(array_const_ref<char> name) {
    // The pending attributes belong to the node that is innermost until this one opens.
    flush_attributes();
    auto node = auto_ptr<tree>(new (*this) tree(shared_text(name, true)));
    _open.push_back(open_node{node.get(), _text.size(), _done.size()});
    (void)node.release();
    return true;
}

bool tree_builder::attribute(array_const_ref<char> name, array_const_ref<char> value) {
    if (_open.empty())
        return false;
    tree& node = *_open[_open.size() - 1].node;
    // Attributes after the node's first ones were handed over (a caller that sends more after text) go
    // straight into its list.
    const auto set = [&](auto& into) {
        for (xml::attribute& a : into) {
            if (a.name.view() == name) {
                a.value = shared_text(value, false);
                return;
            }
        }
        xml::attribute made{shared_text(name, true), shared_text(value, false)};
        into.emplace_back(std::move(made));
    };
    if (node.attributes.empty())
        set(_pending);
    else
        set(node.attributes._items);
    return true;
}

bool tree_builder::character(char byte) {
    if (_open.empty())
        return false;
    if (_open.size() < _text_depth)
        return true;
    if (!_keep_leaf_text && _text.size() == _open[_open.size() - 1].text_start && is_c_space(byte))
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
    if (!_keep_leaf_text && _text.size() == _open[_open.size() - 1].text_start)
        while (p != end && is_c_space(*p))
            ++p;
    if (p != end)
        _text.append(array_const_ref<char>(p, static_cast<std::int32_t>(end - p)));
    return true;
}

bool tree_builder::element_end() {
    if ((_root && !_replace_root) || _open.empty())
        return false;
    const open_node top = _open[_open.size() - 1];
    tree* node = top.node;
    const std::int32_t children = _done.size() - top.done_start;
    std::int32_t start = top.text_start;
    std::int32_t stop = _text.size();
    if (!_keep_leaf_text || children > 0) {
        // Kept leading white space (see keep_leaf_text) goes here instead of as it came.
        while (start < stop && is_c_space(_text[start]))
            ++start;
        while (stop > start && is_c_space(_text[stop - 1]))
            --stop;
    }
    // Everything that can fail comes first, so a failure leaves the builder whole.
    flush_attributes();
    node->data = shared_text(array_const_ref<char>(_text.data() + start, stop - start), false);
    internal::list_storage<tree*>& items = node->nodes._items;
    if (items.empty() && children > 0)
        items = _carver.list<tree*>(children);
    else
        items.reserve(items.size() + children);
    const bool has_parent = _open.size() > 1;
    if (has_parent && children == 0)
        _done.push_back(node);
    // From here on nothing allocates: the list was reserved, and a node with children takes its place in
    // _done back from them.
    items.append(_done.view().sub(top.done_start, children));
    _done.erase_back(children);
    if (has_parent && children > 0)
        _done.push_back(node);
    else if (!has_parent)
        _root.reset(node);
    _open.pop_back();
    _text.erase_back(_text.size() - top.text_start);
    return true;
}

bool tree_builder::element_end_named(array_const_ref<char> name) {
    if (_open.empty() || _open[_open.size() - 1].node->name.view() != name)
        return false;
    return element_end();
}

void tree_builder::reset() {
    _root.reset();
    delete_open();
    _pending.clear();
    _text.clear();
    _table.clear();
    _ghosts.clear();
    _table_misses = 0;
}

namespace internal {
template class list_storage<tree*>;
template class list_storage<attribute>;
} // namespace internal

} // namespace krel::xml
