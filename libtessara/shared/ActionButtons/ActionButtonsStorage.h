// The provisioned action buttons as the SDK context hands them over. The storage (the list in
// display order, its copy in the settings file, the portrait downloader) belongs to the action-button
// feature, which a layer that shows buttons installs; this is the least of its interface.
//
// Thread: the SDK context's.
#pragma once

namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace Rurezizer::ActionButtons {

class Storage {
public:
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage() = default;

    // Adds, merges or removes one "item" (a merged tree stamped with its source) by its "id",
    // "priority" and "action"; true when the list changed.
    virtual bool applyItem(Mergeable::MergedTree& item) = 0;

protected:
    Storage() = default;
};

} // namespace Rurezizer::ActionButtons
