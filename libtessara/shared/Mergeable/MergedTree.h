// Merged settings trees: one settings document (a krel::xml::tree) into which several sources write
// (built-in defaults, legacy settings, provisioning, the user interface, the system). Every top-level
// setting node remembers the source that wrote it last ("source") and its priority ("priority"); a
// later write replaces it only when it comes with the same or a higher priority, or with a higher
// "generation". Nothing here gives a source name a meaning, except that a node without "source"
// reads as "default".
//
// Attributes of top-level nodes:
//   "source", "priority"  who wrote the node last; priority in decimal
//   "generation"          optional; a higher one wins whatever the priorities
//   "operation"           "subnode-union" unites child nodes instead of replacing them
//   "key"                 with "subnode-union": the attribute that identifies a child ("@", its own
//                         text, without one)
//   "id"                  the node's identifier; on the root, the whole tree's
// Numbers in attributes: an optional sign and decimal digits, the whole text, in the signed 32-bit
// range; anything else (and a missing attribute) counts as 0.
//
// Merges append a node only when no top-level node of its name exists, so top-level names stay
// unique; a document given to the constructor may bring duplicates, of which only the first of a
// name is ever merged, replaced, read or resolved (a removal takes them all).
//
// Documents from provisioning are untrusted: no operation fails or recurses on their content, and a
// union of n children into m is linear in n + m.
//
// Listener calls are made synchronously inside the operation, after the tree has changed. A refused
// merge changes nothing and notifies nobody.
//
// Lifetime: a tree stays at one address (it is neither copied nor moved). Resolvers it hands out
// refer back to it; once the tree is gone they answer nothing.
//
// Thread: one thread at a time per tree; no lock.
#pragma once

#include <cstdint>
#include <utility>

#include "krel_array_map.h"
#include "krel_noncopyable.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/Account/MergeableFilters.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Placeholders {
class SynchronousXMLRefResolver;
}

namespace Rurezizer::Mergeable {

class MergedTree;

// Who writes: a name (written into "source") and a priority (the larger wins).
struct Source {
    krel::stable_array<char> name;
    std::int32_t priority = 0;
};

// Implemented by a tree's owner to follow its changes. Every call comes after the change.
class ChangeListener {
public:
    virtual ~ChangeListener() = default;

    virtual void idChanged(const krel::optional<krel::stable_array<char>>& oldId, const krel::stable_array<char>& newId) = 0;
    virtual void rootAttributeChanged(const krel::stable_array<char>& name,
                                      const krel::optional<krel::stable_array<char>>& oldValue,
                                      const krel::optional<krel::stable_array<char>>& newValue) = 0;
    // The tree has just been built.
    virtual void attached(MergedTree& tree) = 0;
    // A top-level node was appended (as stored).
    virtual void nodeAdded(const krel::xml::tree& node) = 0;
    // A top-level node was taken out; it is destroyed after the call.
    virtual void nodeRemoved(const krel::xml::tree& node) = 0;
    // A top-level node was changed in place: a copy taken before, and the node as stored now.
    virtual void nodeChanged(const krel::xml::tree& before, const krel::xml::tree& after) = 0;
};

// Orders scopes: absent first, then by text.
struct ScopeCompare {
    int operator()(const krel::optional<krel::stable_array<char>>& a,
                   const krel::optional<krel::stable_array<char>>& b) const noexcept;
};

class MergedTree : krel::noncopyable {
public:
    // The document root's name and attributes (not its text), then a stamped copy of each of its
    // children in order; then the listener's attached.
    MergedTree(const krel::xml::tree& document, const Source& source,
               krel::shared_ptr<ChangeListener> listener = krel::shared_ptr<ChangeListener>());
    // Resolvers first (they are detached), then the listener, then the root.
    ~MergedTree();

    // A tree holding a plain copy of the document: name, attributes and children as they are, no
    // stamping, no listener.
    static krel::auto_ptr<MergedTree> fromXml(const krel::xml::tree& document);

    const krel::xml::tree& root() const noexcept { return _root; }
    const krel::shared_ptr<ChangeListener>& listener() const noexcept { return _listener; }

private:
    struct PlainCopy {};
    MergedTree(const krel::xml::tree& document, PlainCopy);

    friend bool mergeNode(MergedTree& tree, const krel::xml::tree& incoming, const Filter::Base& filter);
    friend void removeNodes(MergedTree& tree, krel::string_ref name, const Source& source, const Filter::Base& filter);
    friend void replaceNode(MergedTree& tree, krel::xml::tree&& node, const Source& source);
    friend void setId(MergedTree& tree, krel::stable_array<char>&& id);
    friend bool setRootAttribute(MergedTree& tree, const krel::stable_array<char>& name,
                                 const krel::optional<krel::stable_array<char>>& value);
    friend bool setNodeAttribute(MergedTree& tree, std::int32_t index, const krel::stable_array<char>& name,
                                 const krel::stable_array<char>& value);
    friend krel::shared_ptr<Placeholders::SynchronousXMLRefResolver>
    resolverFor(MergedTree& tree, krel::optional<krel::stable_array<char>>&& scope);

    // Members in destruction order reversed: the resolvers go first, the root last.
    krel::xml::tree _root;
    krel::shared_ptr<ChangeListener> _listener;
    krel::array_map<krel::optional<krel::stable_array<char>>, krel::shared_ptr<Placeholders::SynchronousXMLRefResolver>,
                    ScopeCompare>
        _resolvers;
};

// The tree built on the heap, for owners that hold it through a pointer (it never moves).
krel::auto_ptr<MergedTree> createMergedTree(const krel::xml::tree& document, const Source& source,
                                            krel::shared_ptr<ChangeListener> listener = krel::shared_ptr<ChangeListener>());
// MergedTree::fromXml.
krel::auto_ptr<MergedTree> mergedTreeFromXml(const krel::xml::tree& document);
// A provisioned item (a dial action, quick-dial entry or action button) as its source hands it over:
// the children stamped as createMergedTree stamps them, and the root given the source's "source" and
// "priority" when its own priority is missing or empty (a root with a priority keeps both as written).
krel::auto_ptr<MergedTree> createProvisionedItem(const krel::xml::tree& element, const Source& source);
// setId under the settings file's name for it.
inline void setNodeId(MergedTree& tree, krel::stable_array<char>&& id);

// Gives the node "source" and "priority" (appended, in that order) where it lacks them; its
// descendants are not touched.
krel::xml::tree stampNode(krel::xml::tree&& node, const Source& source);

// Merges the node as it is (it carries its own "source" and "priority"). True when the tree changed,
// which a node that wins always counts as.
bool mergeNode(MergedTree& tree, const krel::xml::tree& incoming, const Filter::Base& filter);
// mergeNode for every child of the document's root, in order, unstamped. Settings the document does
// not mention stay.
void mergeChildren(MergedTree& tree, const krel::xml::tree& document, const Filter::Base& filter);

// The ordinary way to write a setting: a node of that name and text (no attributes or children), or a
// copy of the given node, stamped with the source and merged.
bool mergeXml(MergedTree& tree, krel::stable_array<char>&& name, krel::stable_array<char>&& value, const Source& source,
              const Filter::Base& filter);
bool mergeXml(MergedTree& tree, krel::stable_array<char>&& name, const krel::stable_array<char>& value,
              const Source& source, const Filter::Base& filter);
bool mergeXml(MergedTree& tree, const krel::xml::tree& node, const Source& source, const Filter::Base& filter);

// Removes every top-level node of the name that the filter allows and whose priority is not above
// the source's.
void removeNodes(MergedTree& tree, krel::string_ref name, const Source& source, const Filter::Base& filter);

// Replaces the content (text, attributes, children) of the first node of N's name and keeps its
// "source", "priority" and a non-empty "generation"; appends N stamped with the source when there is
// no such node. No filter, priority or generation decides.
void replaceNode(MergedTree& tree, krel::xml::tree&& node, const Source& source);

// Sets the root's "id"; the listener hears of it even when the identifier did not change.
void setId(MergedTree& tree, krel::stable_array<char>&& id);

// Sets (a value) or removes (none) a root attribute other than "id"; the listener hears of it only
// when the attribute's presence or value changed. True when it changed.
bool setRootAttribute(MergedTree& tree, const krel::stable_array<char>& name,
                      const krel::optional<krel::stable_array<char>>& value);

// Sets an attribute of the top-level node at the index (0 <= index < the root's child count) in
// place, "source" and "priority" included: no filter, priority or generation decides. The listener
// hears nodeChanged when the value changed. True when it changed.
bool setNodeAttribute(MergedTree& tree, std::int32_t index, const krel::stable_array<char>& name,
                      const krel::stable_array<char>& value);

// The tree's resolver for the scope, made on the first request and the same one afterwards.
krel::shared_ptr<Placeholders::SynchronousXMLRefResolver> resolverFor(MergedTree& tree,
                                                                      krel::optional<krel::stable_array<char>>&& scope);

// Look-ups; each reads the first child of `parent` with the name.
//
// The node's "id", or the empty text.
const krel::stable_array<char>& nodeId(const krel::xml::tree& node) noexcept;
// (text, "source" as written or "default" when absent) for a child with a non-empty text; else
// (nothing, the empty text): an empty setting reads as a missing one.
krel::pair<krel::optional<krel::stable_array<char>>, krel::stable_array<char>> valueWithSource(const krel::xml::tree& parent,
                                                                                               krel::string_ref name);
// "1" true, "0" false (white space around ignored); anything else reads as missing.
krel::pair<krel::optional<bool>, krel::stable_array<char>> boolWithSource(const krel::xml::tree& parent,
                                                                          krel::string_ref name);
// A number as the attributes' numbers; anything else reads as missing.
krel::pair<krel::optional<std::int32_t>, krel::stable_array<char>> intWithSource(const krel::xml::tree& parent,
                                                                                  krel::string_ref name);
// The child's "value" elements for the current language, else its own text; the empty text when the
// child is missing.
krel::stable_array<char> localizedValue(const krel::xml::tree& parent, krel::string_ref name);
// The compact XML text, or the indented one (two spaces a level).
krel::string toXmlText(const krel::xml::tree& node, bool pretty);

// Reads an attribute number: optional sign and digits, the whole text, signed 32-bit; else 0.
std::int32_t attributeNumber(krel::string_ref text) noexcept;
// The same without the fallback.
krel::optional<std::int32_t> parseAttributeNumber(krel::string_ref text) noexcept;

inline void setNodeId(MergedTree& tree, krel::stable_array<char>&& id) {
    setId(tree, std::move(id));
}

} // namespace Rurezizer::Mergeable

namespace Rurezizer::Placeholders {

// Answers placeholders from the top-level nodes of a merged tree, for one scope.
class SynchronousXMLRefResolver final : public SynchronousResolver {
public:
    SynchronousXMLRefResolver(Mergeable::MergedTree* tree, krel::optional<krel::stable_array<char>> scope) noexcept;

    // The text of the first top-level node of that name (present even when empty) when the scope is
    // this resolver's (both absent, or equal texts); else nothing.
    krel::optional<krel::stable_array<char>> resolve(krel::string_ref name,
                                                      const krel::optional<krel::stable_array<char>>& scope) override;

    const krel::optional<krel::stable_array<char>>& scope() const noexcept { return _scope; }

private:
    friend class Mergeable::MergedTree;

    Mergeable::MergedTree* _tree; // not owned; null once the tree is gone
    krel::optional<krel::stable_array<char>> _scope;
};

} // namespace Rurezizer::Placeholders
