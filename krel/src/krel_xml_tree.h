#pragma once

// krel::xml::tree: the one XML document node of the library, the callback interface every XML reader
// reports through (krel::xml::observer), and the observer that builds trees (krel::xml::tree_builder).
//
// A node is {name, data, child list, attribute list}:
//  - name: the element name exactly as read or set, prefix and colon included; never validated;
//  - data: the element's character data, one text per node however many text runs the source had;
//  - nodes: owned children in document or insertion order; a child handed out of the list travels as a
//    krel::auto_ptr<tree>;
//  - attributes: {name, value} records in insertion order, searched linearly by exact name; setting by
//    name changes the first attribute of that name or appends one, so it never duplicates or reorders.
// Texts are krel::stable_array<char>: copying a node shares every text and never copies characters.
// A node is empty when all four parts are empty; the writers print nothing for it.
//
// Depth is never bounded by the native stack: copying, destroying, comparing and merging walk the tree
// with work lists of their own, so a tree of any depth built by code is safe to handle. (Parsed trees
// are bounded anyway: the parser refuses documents nested deeper than xml::max_nesting_depth.)
//
// Look-ups never fail: they return -1, null or the shared empty node (null_tree()).
// Not synchronised: one thread changes a tree at a time; texts may be shared across threads (their
// counts are atomic), and null_tree() may be read by every thread.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

namespace krel {
class deserializer;
class serializer;
} // namespace krel

namespace krel::xml {

class tree;
class tree_builder;

// Namespace name (URI) -> the prefix wanted for it (possibly empty), for tree::rename_prefixes.
using namespace_map = array_map<string, string>;

// Why a reader refused a document. `reason`: static English text, null only before any failure.
// `offset`: the byte at which the reader stopped, counted from the first byte of the input (the input's
// size when the document ended too early), or -1 when no byte was read (a file that did not open).
struct parse_error {
    const char* reason = nullptr;
    std::int64_t offset = -1;
};

struct attribute {
    stable_array<char> name;
    stable_array<char> value;

    friend bool operator==(const attribute&, const attribute&) = default;
};

namespace internal {

class block_carver;

// The storage of the two lists of a node: one pointer to the elements, with the size and the capacity in
// the 8 bytes in front of them, so that a node is four words. An empty list points at the arrays' shared
// empty buffer. A block is either a heap block of its own or carved from a reader's block (its capacity
// word then also gives the distance back to that block), and is wiped before it is freed or given back.
// Growth and limits are those of krel::array ("Requested capacity too large").
template <class T> class list_storage {
public:
    list_storage() noexcept : _data(empty_data()) {}
    list_storage(const list_storage& other);
    list_storage(list_storage&& other) noexcept : _data(std::exchange(other._data, empty_data())) {}
    list_storage& operator=(const list_storage& other);
    list_storage& operator=(list_storage&& other) noexcept {
        if (this != &other) {
            list_storage taken(std::move(other));
            swap(taken);
        }
        return *this;
    }
    ~list_storage() { free(); }

    std::int32_t size() const noexcept { return header()[0]; }
    bool empty() const noexcept { return size() == 0; }
    T* data() noexcept { return _data; }
    const T* data() const noexcept { return _data; }
    T* begin() noexcept { return _data; }
    T* end() noexcept { return _data + size(); }
    const T* begin() const noexcept { return _data; }
    const T* end() const noexcept { return _data + size(); }
    T& operator[](std::int32_t i) noexcept { return _data[i]; }
    const T& operator[](std::int32_t i) const noexcept { return _data[i]; }
    array_const_ref<T> view() const noexcept { return array_const_ref<T>(_data, size()); }
    std::int32_t capacity() const noexcept {
        const std::uint32_t word = static_cast<std::uint32_t>(header()[1]);
        return static_cast<std::int32_t>(word & pooled_bit ? word & pooled_capacity_mask : word);
    }

    void reserve(std::int32_t n);
    // Arguments may refer to elements of this list.
    template <class... Args> T& emplace_back(Args&&... args) {
        T* slot;
        if (size() < capacity()) {
            slot = ::new (static_cast<void*>(_data + size())) T(std::forward<Args>(args)...);
        } else {
            T value(std::forward<Args>(args)...);
            grow(1);
            slot = ::new (static_cast<void*>(_data + size())) T(std::move(value));
        }
        ++header()[0];
        return *slot;
    }
    void push_back(T value) { emplace_back(std::move(value)); }
    // Copies of trivially copyable elements (the child pointers).
    void append(array_const_ref<T> elements);
    void insert(std::int32_t index, T value);
    void erase(std::int32_t index, std::int32_t count) noexcept;
    // Destroys the last n elements, the last first.
    void erase_back(std::int32_t n) noexcept;
    void pop_back() noexcept { erase_back(1); }
    void clear() noexcept { erase_back(size()); }
    void swap(list_storage& other) noexcept { std::swap(_data, other._data); }

    // A list over a block carved `distance` bytes after the start of a reader's block (a multiple of
    // 8, below 2^21), with room for `capacity` (at most pooled_capacity_mask) elements behind its header.
    static list_storage adopt_pooled(void* header, std::int32_t capacity, std::size_t distance) noexcept;
    static constexpr std::uint32_t pooled_bit = 0x80000000u;
    static constexpr std::uint32_t pooled_capacity_mask = 0x1FFF;

    friend bool operator==(const list_storage& a, const list_storage& b) noexcept { return a.view() == b.view(); }

private:
    friend class block_carver;

    static T* empty_data() noexcept { return static_cast<T*>(hidden::array_empty_data()); }
    std::int32_t* header() const noexcept {
        return reinterpret_cast<std::int32_t*>(const_cast<char*>(reinterpret_cast<const char*>(_data)) - 8);
    }
    void grow(std::int32_t needed);
    void move_to(std::int32_t capacity);
    void free() noexcept;

    T* _data;
};

// Carves nodes, list storage and texts out of blocks of its own, one block at a time: the reader's and
// the node pool's common part. Not synchronised; the pieces it lends live and die on any thread.
class block_carver {
public:
    explicit block_carver(std::int32_t largest_block) noexcept : _largest(largest_block) {}
    block_carver(const block_carver&) = delete;
    block_carver& operator=(const block_carver&) = delete;
    ~block_carver() { retire(); }

    // The memory of a node; its block is found from its address alone.
    void* node();
    // A shared string of the text (long ones get a block of their own).
    stable_array<char> text(array_const_ref<char> text);
    // An empty list with room for `capacity` elements (large ones get a block of their own).
    template <class T> list_storage<T> list(std::int32_t capacity);
    // Lets go of the current block; the next piece starts a new one.
    void retire() noexcept;

private:
    // A fresh block with room for at least `bytes`.
    void open(std::size_t bytes);
    // A piece other than a node, from the back of the block.
    char* carve(std::size_t bytes);

    void* _slab = nullptr;
    std::int32_t _used = 0;  // bytes taken by nodes from the front
    std::int32_t _top = 0;   // where the pieces taken from the back begin
    std::int32_t _room = 0;  // bytes
    std::int32_t _lent = 0;  // pieces
    std::int32_t _largest;   // bytes
};

} // namespace internal

// The attribute list of a node: records in insertion order. References returned by the list stay valid
// until the next insertion or removal.
class attribute_list {
public:
    attribute_list() noexcept = default;
    attribute_list(const attribute_list&) = default;
    attribute_list(attribute_list&&) noexcept = default;
    attribute_list& operator=(const attribute_list&) = default;
    attribute_list& operator=(attribute_list&&) noexcept = default;

    std::int32_t size() const noexcept { return _items.size(); }
    bool empty() const noexcept { return _items.empty(); }
    attribute& operator[](std::int32_t index) noexcept { return _items[index]; }
    const attribute& operator[](std::int32_t index) const noexcept { return _items[index]; }
    attribute* begin() noexcept { return _items.begin(); }
    attribute* end() noexcept { return _items.end(); }
    const attribute* begin() const noexcept { return _items.begin(); }
    const attribute* end() const noexcept { return _items.end(); }

    // Index of the first attribute named exactly `name` (equal length and bytes), or -1.
    std::int32_t index_of(array_const_ref<char> name) const noexcept;
    // The first attribute of that name, or null.
    attribute* find(array_const_ref<char> name) noexcept;
    const attribute* find(array_const_ref<char> name) const noexcept;
    // The value of the first attribute of that name; the shared empty text when there is none.
    const stable_array<char>& value_of(array_const_ref<char> name) const noexcept;

    // Find-or-add: the first attribute of that name, else a new one with an empty value appended last.
    attribute& get_or_add(const stable_array<char>& name);
    // get_or_add, then the value replaced.
    attribute& set(const stable_array<char>& name, stable_array<char> value);

    // Appends a record without looking for its name (copies of existing lists).
    attribute& append(attribute record);

    // Removes the attribute at `index` (0 <= index < size); later ones shift down by one.
    void remove(std::int32_t index) noexcept;
    // Removes the first attribute of that name; false when there is none.
    bool remove(array_const_ref<char> name) noexcept;
    // Destroys every attribute, the last first.
    void clear() noexcept { _items.clear(); }

    friend bool operator==(const attribute_list& a, const attribute_list& b) noexcept {
        return a._items == b._items;
    }

private:
    friend class tree_builder;
    internal::list_storage<attribute> _items;
};

// The child list of a node: owned nodes in order. Destroying or clearing the list deletes the children
// without recursion, whatever their depth.
class node_list {
public:
    // Iterates the children as tree references.
    template <class Node> class basic_iterator {
    public:
        using value_type = Node;
        using reference = Node&;
        using difference_type = std::ptrdiff_t;

        basic_iterator() noexcept = default;
        explicit basic_iterator(tree* const* slot) noexcept : _slot(slot) {}
        Node& operator*() const noexcept { return **_slot; }
        Node* operator->() const noexcept { return *_slot; }
        basic_iterator& operator++() noexcept {
            ++_slot;
            return *this;
        }
        basic_iterator operator++(int) noexcept { return basic_iterator(_slot++); }
        friend bool operator==(basic_iterator a, basic_iterator b) noexcept { return a._slot == b._slot; }

    private:
        tree* const* _slot = nullptr;
    };
    using iterator = basic_iterator<tree>;
    using const_iterator = basic_iterator<const tree>;

    node_list() noexcept = default;
    node_list(node_list&& other) noexcept : _items(std::move(other._items)) {}
    node_list& operator=(node_list&& other) noexcept;
    node_list(const node_list&) = delete;
    node_list& operator=(const node_list&) = delete;
    ~node_list() { clear(); }

    std::int32_t size() const noexcept { return _items.size(); }
    bool empty() const noexcept { return _items.empty(); }
    tree& operator[](std::int32_t index) noexcept { return *_items[index]; }
    const tree& operator[](std::int32_t index) const noexcept { return *_items[index]; }
    iterator begin() noexcept { return iterator(_items.data()); }
    iterator end() noexcept { return iterator(_items.data() + _items.size()); }
    const_iterator begin() const noexcept { return const_iterator(_items.data()); }
    const_iterator end() const noexcept { return const_iterator(_items.data() + _items.size()); }

    // Index of the first child named exactly `name` after position `after` (-1: from the first), or -1.
    std::int32_t find_index(array_const_ref<char> name, std::int32_t after = -1) const noexcept;

    // Takes ownership of a built node (not null) and returns it. When the list cannot grow the node stays
    // with the caller.
    tree& append(auto_ptr<tree>&& node);
    // The same at `index` (0 to size); later children shift up.
    tree& insert(std::int32_t index, auto_ptr<tree>&& node);
    // Hands the child at `index` to the caller; later children shift down.
    auto_ptr<tree> release(std::int32_t index) noexcept;
    // Deletes the child at `index`; later children shift down.
    void erase(std::int32_t index) noexcept;
    // Deletes every child, the last first.
    void clear() noexcept;
    void swap(node_list& other) noexcept { _items.swap(other._items); }

    void reserve(std::int32_t n) { _items.reserve(n); }

    // Deep equality: same length and, index by index, equal names, data, attribute lists (same order)
    // and child lists. Walks without recursion.
    friend bool operator==(const node_list& a, const node_list& b) noexcept;

private:
    friend class tree;
    friend class tree_builder;
    internal::list_storage<tree*> _items;
};

class tree {
public:
    stable_array<char> name;
    stable_array<char> data;
    node_list nodes;
    attribute_list attributes;

    tree() noexcept = default;
    // Texts are shared with the caller or taken over (pass an rvalue).
    explicit tree(stable_array<char> node_name) noexcept : name(std::move(node_name)) {}
    tree(stable_array<char> node_name, stable_array<char> node_data) noexcept
        : name(std::move(node_name)), data(std::move(node_data)) {}

    // Deep copy: texts shared, children and attribute records copied.
    tree(const tree& other);
    // Takes over all four parts; the source is left empty.
    tree(tree&& other) noexcept;
    tree& operator=(const tree& other);
    tree& operator=(tree&& other) noexcept;
    // Attributes (last first), then children (without recursion), then data, then name.
    ~tree() = default;

    // Exchanges the whole contents of two nodes, names included.
    void swap(tree& other) noexcept;

    // True when name, data, children and attributes are all empty.
    bool empty() const noexcept {
        return name.empty() && data.empty() && nodes.empty() && attributes.empty();
    }

    // Children. Every add_node and insert_node returns the new child.
    tree& add_node();
    tree& add_node(stable_array<char> node_name);
    tree& add_node(stable_array<char> node_name, stable_array<char> node_data);
    tree& add_node(const tree& node);
    tree& add_node(tree&& node);
    tree& add_node(auto_ptr<tree>&& node);
    tree& insert_node(std::int32_t index, stable_array<char> node_name);
    tree& insert_node(std::int32_t index, const tree& node);
    tree& insert_node(std::int32_t index, auto_ptr<tree>&& node);
    // Takes the child at `from` out and inserts it again at `to`, counted after the removal. Nothing
    // happens when the two are equal. Both must be valid indexes.
    void move_node(std::int32_t to, std::int32_t from) noexcept;

    // Hands the child at `index` to the caller; later children shift down.
    auto_ptr<tree> remove_node(std::int32_t index) noexcept;
    // Deletes every child named `node_name`; returns how many were deleted.
    std::int32_t remove_nodes(array_const_ref<char> node_name) noexcept;

    // Index of the first child named `node_name` after position `after` (-1: from the first), or -1.
    std::int32_t find_node_index(array_const_ref<char> node_name, std::int32_t after = -1) const noexcept {
        return nodes.find_index(node_name, after);
    }
    // The first child named `node_name` whose first attribute named `attribute_name` has exactly the
    // value `attribute_value`; null when there is none.
    tree* find_node_with_attribute(array_const_ref<char> node_name, array_const_ref<char> attribute_name,
                                   array_const_ref<char> attribute_value) noexcept;
    const tree* find_node_with_attribute(array_const_ref<char> node_name,
                                         array_const_ref<char> attribute_name,
                                         array_const_ref<char> attribute_value) const noexcept;
    // Descends through the first child of each name in turn; null as soon as a step finds nothing.
    tree* find_node(array_const_ref<char> first, array_const_ref<char> second) noexcept;
    const tree* find_node(array_const_ref<char> first, array_const_ref<char> second) const noexcept;
    tree* find_node(array_const_ref<char> first, array_const_ref<char> second,
                    array_const_ref<char> third) noexcept;
    const tree* find_node(array_const_ref<char> first, array_const_ref<char> second,
                          array_const_ref<char> third) const noexcept;

    // The process-wide empty node (created on first use, thread-safe); never modified.
    static const tree& null_tree() noexcept;

    // The nodes a reader builds share blocks with their lists and their values and character data (one
    // allocation for many pieces, freed with the last of them, on any thread), and a node finds its block
    // from its own address; all other nodes get a block of their own. delete serves both. A piece kept after its tree is gone (a value, a node handed out) keeps its
    // whole block alive, at most 32 KB.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, tree_builder& builder);
    static void operator delete(void* node) noexcept;
    static void operator delete(void* node, tree_builder& builder) noexcept;

    // Lays `source` over this node, recursively: a source without children gives its data to this node
    // (even empty data); each source child is merged into the first child of this node with the same name
    // (appended when there is none); each source attribute is set here by name. Walks without recursion.
    void merge(const tree& source);

    // Reading (krel_xml_parser.cpp). parse: one document from the text into this node; `consumed`
    // receives the number of bytes taken. read: the same from a byte source, in chunks of 4096 bytes;
    // exceptions of the krel::exception family from the source are caught and give false (any other is
    // logged and passes through). load: the same from a file (UTF-8 path).
    // On success this node's contents are exchanged with the parsed element's; on failure it is left
    // unchanged.
    [[nodiscard]] bool parse(array_const_ref<char> text, std::int32_t* consumed = nullptr);
    [[nodiscard]] bool read(deserializer& source);
    [[nodiscard]] bool load(array_const_ref<char> path);
    // The same three, telling why on failure: `why` receives the reason and offset (left alone on
    // success). read raises what the source raises outside the krel::exception family.
    [[nodiscard]] bool parse(array_const_ref<char> text, parse_error& why, std::int32_t* consumed = nullptr);
    // parse, with the text of elements without children kept exactly (tree_builder::keep_leaf_text):
    // for documents that store values, where white space at a value's ends is part of the value.
    [[nodiscard]] bool parse_keeping_leaf_text(array_const_ref<char> text);
    [[nodiscard]] bool read(deserializer& source, parse_error& why);
    [[nodiscard]] bool load(array_const_ref<char> path, parse_error& why);

    // Writing (krel_xml_writer.cpp), in the indented form (step 2, indentation 0, empty-element form).
    // write: one call of the sink's write; false when the sink took fewer bytes or threw.
    // save: replaces the file atomically (a temporary file in the same folder, synced, renamed over the
    // target, then the folder synced); false when any step failed, and the old file is left untouched.
    bool write(serializer& sink) const;
    bool save(array_const_ref<char> path) const;

    // Namespace rewriting (krel_xml_namespaces.cpp), driven by the "xmlns" and "xmlns:" declarations in
    // the tree itself; both rewrite this node and its descendants in place, walk without recursion and
    // cannot fail (an undeclared prefix leaves its name unchanged).
    // rename_prefixes: every element and prefixed attribute gets the prefix `prefixes` gives for its
    // namespace (the namespace name itself when the map has none); declarations are rewritten to match.
    void rename_prefixes(const namespace_map& prefixes);
    // normalize_namespaces: elements lose their prefixes and carry an "xmlns" declaration wherever their
    // namespace differs from their parent's; attributes keep their prefixed names.
    void normalize_namespaces();

    friend bool operator==(const tree& a, const tree& b) noexcept;
};

inline void swap(tree& a, tree& b) noexcept {
    a.swap(b);
}

// The callback interface of every XML reader. A false result from element_begin ... character stops the
// reader with an error. Every observer of the library keeps the base implementations of the two
// reference hooks, so the parser's built-in decoding always applies.
class observer {
public:
    virtual ~observer();

    // A start tag's name (borrowed for the call).
    virtual bool element_begin(array_const_ref<char> name) = 0;
    // The innermost open element has ended (the empty-element form "/>").
    virtual bool element_end() = 0;
    // An end tag's name; false when it does not match the open element.
    virtual bool element_end_named(array_const_ref<char> name) = 0;
    // One attribute of the start tag being read, its value already decoded.
    virtual bool attribute(array_const_ref<char> name, array_const_ref<char> value) = 0;
    // One byte of character data, references already decoded.
    virtual bool character(char byte) = 0;
    // Drops all state of the current document so that the observer can serve a new one.
    virtual void reset() = 0;
    // A named reference given whole ("&amp;"); resolve it into `out` and return true, or decline.
    virtual bool entity_reference(array_const_ref<char> reference, string& out);
    // A numeric reference's code point; write it into `out` and return true, or decline.
    virtual bool character_reference(std::uint32_t code_point, string& out);
    // A run of character-data bytes, equivalent to character() for each byte in order (stopping at the
    // first refusal). The parser hands runs of plain text through here; the default forwards byte by
    // byte, so an observer only overrides it to go faster.
    virtual bool characters(array_const_ref<char> bytes);
};

// The observer that builds one tree. Character data: leading white space of a node's text is dropped
// until it has collected something else, trailing white space is trimmed when the node ends, text after
// a child element is appended to the parent's data, text inside a child never reaches the parent.
class tree_builder : public observer {
    friend class tree;

public:
    tree_builder() = default;
    tree_builder(const tree_builder&) = delete;
    tree_builder& operator=(const tree_builder&) = delete;
    ~tree_builder() override;

    bool element_begin(array_const_ref<char> name) override;
    bool element_end() override;
    bool element_end_named(array_const_ref<char> name) override;
    bool attribute(array_const_ref<char> name, array_const_ref<char> value) override;
    bool character(char byte) override;
    bool characters(array_const_ref<char> bytes) override;
    void reset() override;

    // With `keep`, an element without children keeps its text exactly, white space at either end
    // included (a stored value such as a password may begin or end with a space); elements with
    // children are trimmed as always. Set before the first byte.
    void keep_leaf_text(bool keep) noexcept { _keep_leaf_text = keep; }

    // The finished top-level element, null until it has ended.
    tree* root() const noexcept { return _root.get(); }
    // Hands the finished top-level element over (null when there is none).
    auto_ptr<tree> take_root() noexcept { return std::move(_root); }
    // Number of elements open now.
    std::int32_t open_count() const noexcept { return _open.size(); }

protected:
    // For readers of streams of elements: with `replace_root`, a finished top-level element replaces an
    // earlier one instead of being refused; character data is kept only while at least `text_depth`
    // elements are open (bytes met with fewer open are accepted and dropped; 1 is the builder's rule).
    tree_builder(bool replace_root, std::int32_t text_depth) noexcept
        : _replace_root(replace_root), _text_depth(text_depth) {}

private:
    struct open_node {
        tree* node;              // owned
        std::int32_t text_start; // the length of _text when the node opened
        std::int32_t done_start; // the length of _done when the node opened
    };
    // A slot holds its own reference to the text plus `credit` references taken in advance with one
    // atomic operation, which it hands out one by one without any; what is left goes back when the slot
    // is emptied. The count of a text never falls below its users.
    // `head` and `length` let a look-up tell texts apart without reading the kept text, which is seldom
    // in the processor's cache any more.
    struct table_slot {
        std::uint64_t hash = 0;
        stable_array<char> text;
        std::uint64_t head = 0; // the first 8 bytes, or the short text's key (exact at equal lengths)
        std::int32_t length = 0;
        std::int32_t credit = 0;

        table_slot() noexcept = default;
        table_slot(table_slot&& other) noexcept
            : hash(other.hash), text(std::move(other.text)), head(other.head), length(std::exchange(other.length, 0)),
              credit(std::exchange(other.credit, 0)) {}
        table_slot& operator=(table_slot&& other) noexcept;
        ~table_slot() { give_back(); }
        void give_back() noexcept;
        stable_array<char> hand_out();
    };

    void delete_open() noexcept;
    void flush_attributes();
    // The document's one block for a text: equal texts read in one document share it. Names come from
    // the process-wide cache the first time they are met; values and character data never pass through
    // it.
    stable_array<char> shared_text(array_const_ref<char> text, bool through_cache);
    void grow_table();

    bool _replace_root = false;
    bool _keep_leaf_text = false;
    std::int32_t _text_depth = 1;

    auto_ptr<tree> _root;
    array<open_node> _open;
    // Finished children of the open nodes, in document order, each waiting for its parent's end so that
    // the parent's list is allocated once at its final size.
    array<tree*> _done;             // owned
    // The attributes read for the innermost open node, given to it when it ends or a child begins.
    array<xml::attribute> _pending;
    string _text;                   // the character data of all open nodes, one after another
    array<table_slot> _table;       // pairs of ways; empty or a power of two slots
    std::int32_t _table_misses = 0;
    // Tags, by hash, of values that missed and were not taken in: a value enters the table when it is
    // met a second time, so one-off values cost the table nothing.
    array<std::uint32_t> _ghosts;
    // New nodes, lists and texts are carved from its blocks; the builder holds one until it is full or
    // the builder goes.
    internal::block_carver _carver{32 * 1024};
};

// Lends trees built by code the blocks the reader builds its own trees in. While a node_pool::scope is
// alive on a thread, the nodes made there with new (add_node and the rest included), the blocks of
// child and attribute lists that grow there, and the texts value_text makes there are carved from the
// pool's blocks: one allocation for many pieces, each still freed on its own on any thread (wiped as
// before), the block with the last of them. A piece kept long keeps its block alive (at most 16 KB), so
// a pool suits trees that live about as long as each other, such as the messages of one connection.
// Not synchronised: one thread uses a pool at a time; scopes nest, the innermost serving. A scope ends on
// the thread that opened it, and the pool outlives its scopes (the pieces may outlive the pool).
class node_pool {
public:
    node_pool() noexcept = default;
    node_pool(const node_pool&) = delete;
    node_pool& operator=(const node_pool&) = delete;

    class scope {
    public:
        explicit scope(node_pool& pool) noexcept;
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        ~scope();

    private:
        internal::block_carver* _outer;
    };

private:
    internal::block_carver _carver{16 * 1024};
};

// A shared string of the text in a block of its own (or of the node pool whose scope is open on this
// thread), neither taken from nor given to the process-wide string cache: for values read from outside (message fields, attribute values), which are seldom
// repeated and which the cache would keep alive after their last user (credentials among them). The
// empty text gives the shared empty string; more than 2147483638 characters raise "Requested capacity
// too large".
stable_array<char> value_text(array_const_ref<char> text);

// Formatting hook: "pretty" writes the indented form (step 2, empty-element form allowed), "openxcap"
// the indented form without the empty-element form, anything else the compact form.
void format_value(string& out, const tree& value, array_const_ref<char> modifier);

} // namespace krel::xml
