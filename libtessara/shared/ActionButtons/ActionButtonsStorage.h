// Rurezizer::ActionButtons::Storage: the provisioned action buttons, in display order, mirrored into
// the settings document under proxy / actionButtons / items so that they survive a restart. Item i
// and the i-th child of that element always hold the same tree.
//
// Items arrive from the settings document when the storage is made (stamped "legacy" / 1 where they
// carry no priority), from the SDK context's provisioning ("provisioning" 10, "extProv" 20) and from
// the portrait downloader. applyItem is the only way in: an item is told apart by its "id" (a missing
// one is derived from the item's content, so the same document provisioned again updates the button
// it made instead of adding a second one); a copy of a lower priority is refused; "action" "remove"
// takes a stored item out; a new item with "pos" "front" goes first, any other at the end.
//
// applyItem changes memory (the list and the settings tree) only; save writes the settings file and
// then, from the message loop, calls the listeners in registration order. A failed save calls none.
//
// The storage owns the portrait downloader (ActionButtonDownloader.h) and destroys it first.
//
// Thread: the SDK context's (the core message loop); no lock. Listeners never run inside an
// operation; destroying the storage cancels a notice not yet delivered.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/ActionButtons/ActionButtonDownloader.h"
#include "shared/Mergeable/MergedTree.h"

namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Rurezizer::ActionButtons {

// One button: a merged settings tree whose root is "item".
using Item = Mergeable::MergedTree;

class Storage {
public:
    struct Dependencies {
        krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> settings;
        ActionButtonDownloader::Dependencies downloader;
        // The services from the SDK service holder.
        static Dependencies fromRegistry();
    };

    // Makes the downloader, then loads the items the settings document holds.
    explicit Storage(Dependencies dependencies);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage();

    std::int32_t itemCount() const noexcept { return _items.size(); }
    // 0 <= index < itemCount().
    const Item& itemAt(std::int32_t index) const noexcept { return *_items[index]; }
    // The first item whose "id" equals the text byte for byte, or -1.
    std::int32_t indexOfId(krel::array_const_ref<char> id) const noexcept;

    // Adds, merges or removes one "item" (a merged tree stamped with its source) by its "id",
    // "priority" and "action"; true when the list changed. An item without an id is given
    // derivedId through the tree. False, changing nothing, for a root other than "item", a removal of
    // an id not stored, a copy of lower priority than the stored item and an action other than
    // "remove".
    virtual bool applyItem(Mergeable::MergedTree& item);
    // Writes every item into the settings document and saves the settings file; on success posts the
    // listeners' notice. False when there are no settings or the save failed (memory keeps the items).
    virtual bool save();

    // The id an item without one is stored under: 16 lower-case hexadecimal digits of a digest of the
    // item's attributes and children, without their "source" and "priority" stamps.
    static krel::string derivedId(const krel::xml::tree& item);

    // Listeners are called in registration order; one per owner (a second call replaces the first's
    // callback in place). Owners remove theirs before they go away.
    void addListener(const void* owner, krel::callback<void()> listener);
    void removeListener(const void* owner) noexcept;

    ActionButtonDownloader* downloader() noexcept { return _downloader.get(); }

protected:
    // A storage without settings or downloader: for doubles that replace applyItem.
    Storage();

private:
    struct Listener {
        const void* owner = nullptr;
        krel::callback<void()> callback;
    };

    void loadLegacyItems();
    // proxy / actionButtons / items of the settings document, made where missing (with `make`); null
    // without settings, or without the element when it is not to be made.
    krel::xml::tree* itemsNode(bool make = true);
    void notifyListeners();

    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _settings;
    krel::message::source _messageSource;
    krel::array<krel::auto_ptr<Item>> _items;
    krel::array<Listener> _listeners;
    // Destroyed first: its completions write into the items.
    std::unique_ptr<ActionButtonDownloader> _downloader;
    krel::sequence_checker _sequence;
};

} // namespace Rurezizer::ActionButtons
