// The custom dial actions: "dialActions.xml" in the data folder, one "dialAction" element per action
// under the root's "items" element, each held in memory as a merged settings tree so that the stored
// file ("legacy", priority 1), provisioning ("provisioning", 10) and external provisioning ("extProv",
// 20) combine by priority.
//
//   <dialActions><items>
//     <dialAction id="..." priority="10" source="provisioning">
//       <displayName>...</displayName>   the label (the call handler's)
//       <rewriting>...</rewriting>       number-rewriting rules for calls placed with it
//       <condition>...</condition>       when it is offered (the call handler's)
//       <pos>front</pos>                 a new action goes first ("front" exactly), else last
//     </dialAction>
//   </items></dialActions>
//
// Every child, whatever its name, is kept and merged. Item i and the i-th child of "items" always
// correspond (after load and after every merge); the children may lag behind the items until save
// or syncItemNode copies them back.
//
// merge changes memory only; save writes the file and then, on the message loop, tells every
// observer. A file that is there but cannot be read or parsed is never written over (save refuses
// until a load succeeds), so a passing read failure cannot cost the provisioned actions.
//
// Provisioning is untrusted: an element without an identifier gets one derived from its content, so
// that the same document provisioned again updates the action it made instead of adding another; a
// removal of an identifier the storage does not hold is ignored.
//
// Thread: the main thread (the core message loop), checked by the changing operations; no lock.
// Observers are never called from inside an operation: the notice runs later as a message, and
// destroying the storage cancels it.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Storage/TypedStorage.h"

namespace NumberRewriting {
class Rewriter;
}

namespace Rurezizer::DialAction {

// The writers of dial actions and their priorities.
namespace Sources {
Mergeable::Source legacy();       // "legacy" 1: what the stored file holds
Mergeable::Source provisioning(); // "provisioning" 10
Mergeable::Source extProv();      // "extProv" 20: external provisioning
} // namespace Sources

class Storage : public Rurezizer::Storage::Typed<krel::xml::tree> {
public:
    // "dialActions.xml" in the platform data folder. Nothing is read until load.
    Storage();
    // The same over another file (tests, tools).
    explicit Storage(krel::filesystem2::path file);
    // Deletes every item; a change notice still queued is cancelled.
    ~Storage() override;

    // A merged tree of a "dialAction" element as a source hands it over: the element gets the
    // source's "source" and "priority" when its own priority is missing or empty, each child where it
    // lacks them. What the context passes to merge, and what load makes of each stored element.
    static krel::auto_ptr<Mergeable::MergedTree> mergedTreeFor(const krel::xml::tree& element,
                                                               const Mergeable::Source& source);

    // The identifier an element without one is stored under: 16 lower-case hexadecimal digits of a
    // digest of its name, attributes and children (not its own text), leaving out the "source" and
    // "priority" stamps, so that the same definition gets the same identifier from any source and on
    // every pass.
    static krel::string derivedId(const krel::xml::tree& element);

    // Typed<krel::xml::tree>: the items are rebuilt from the document's "items" children, each as a
    // "legacy" merged tree. Without a file the storage is empty.
    void onLoaded(bool fromFile) override;
    // Copies the items into the document and writes the file; on success posts the change notice.
    // False, with no notice, when the write failed or was refused; memory keeps the items either way.
    bool save() override;

    std::int32_t count() const noexcept { return _items.size(); }
    // 0 <= index < count().
    const Mergeable::MergedTree& itemAt(std::int32_t index) const noexcept { return *_items[index]; }
    // The first item whose "id" equals the text byte for byte, or -1.
    std::int32_t indexOf(krel::string_ref id) const noexcept;
    // That item, or null.
    const Mergeable::MergedTree* find(krel::string_ref id) const noexcept;
    // The root's first "items" child, appended (empty) when there is none.
    krel::xml::tree& itemsNode();

    // Merges one provisioned "dialAction" element (the tree's root); true when the storage changed.
    // False, changing nothing, for another element name (compared exactly), for an identifier stored
    // with a higher priority, for "action" "remove" of an identifier not stored, and for any "action"
    // other than "remove". An element without "id" gets derivedId through the tree.
    bool merge(Mergeable::MergedTree& element);
    // The index-th child of "items" becomes a deep copy of item index.
    void syncItemNode(std::int32_t index);

    // One callback per owner (compared by address): a second call replaces the first; an empty
    // callback removes the owner's. Owners remove theirs (removeObserver) before they go away.
    void addObserver(const void* owner, krel::callback<void()> callback);
    void removeObserver(const void* owner) noexcept;
    // Posts one message that calls, in ascending owner-address order, every observer registered when
    // it runs and still registered when its turn comes.
    void postChangeNotifications();

private:
    struct AddressCompare {
        int operator()(const void* a, const void* b) const noexcept;
    };

    void notifyObservers();

    krel::message::source _changeSource;
    krel::array<krel::auto_ptr<Mergeable::MergedTree>> _items;
    krel::array_map<const void*, krel::callback<void()>, AddressCompare> _observers;
    krel::sequence_checker _sequence;
};

// A new rewriter with the rules of the item's first "rewriting" child (none without one).
std::unique_ptr<NumberRewriting::Rewriter> itemRewriter(const Mergeable::MergedTree& item);

} // namespace Rurezizer::DialAction
