// The quick-dial records as the event history reads them (a record by id, a record by address, a
// change registry) and as provisioning writes them (merge, prune, save). The storage itself belongs
// to the quick-dial feature; this is the least of its interface.
//
// Thread: the SDK context's.
#pragma once

#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Contacts/ChangeListeners.h"

#include <cstdint>

namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace Rurezizer::QuickDial {

// The values of a record the event history reads (each empty when the record has none).
struct Record {
    krel::string id;
    krel::string displayName;
    krel::string label;
};

class Storage {
public:
    virtual ~Storage() = default;

    // Reads the stored entries ("quickdial.xml" in the data folder, images under "qdimages"); a
    // storage that keeps nothing on disk has nothing to read.
    virtual void load() {}

    // None for an unknown id.
    virtual krel::optional<Record> recordById(krel::array_const_ref<char> id) = 0;
    // The first record reached by the address. With `suffixAllowed` and a dialable address the last
    // "minNumberSuffixForContactMatch" characters of the numbers are compared; otherwise the generic
    // peer addresses must be equal.
    virtual krel::optional<Record> recordByAddress(const krel::generic_peer_address& address, bool suffixAllowed) = 0;

    // Merges one provisioned entry (a merged tree stamped with its source) by its id and priority. A
    // storage that keeps no provisioned entries ignores it.
    virtual void merge(Mergeable::MergedTree& entry) { (void)entry; }
    // Removes the entries whose priority is lower than the given one, and logs
    // "QuickDial prunePrioritiesLowerThan".
    virtual void prunePrioritiesLowerThan(std::int32_t priority) { (void)priority; }
    // Writes the entries; false when they could not be written (memory keeps them).
    virtual bool save() { return true; }

    // Told whenever the records change.
    Contacts::ChangeListeners& changeListeners() noexcept { return _changeListeners; }

private:
    Contacts::ChangeListeners _changeListeners;
};

} // namespace Rurezizer::QuickDial
