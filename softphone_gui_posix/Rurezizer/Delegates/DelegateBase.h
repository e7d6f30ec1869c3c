// The registration base of the desktop GUI's delegate interfaces. An interface T derives from
// DelegateBase<T>; every object with a T part is in T's registry from the moment that part is
// constructed until it is destroyed (a copy is a new object and registers too). There is no explicit
// register or unregister call. An object implementing several interfaces is in several registries.
//
// A registry lists live objects without owning them, sorted by address in ascending order, each once.
// Notices go out through forEach, which walks a snapshot of the registry taken when the notice
// arrives: an object registered during the walk is not called for that notice, and one that left
// meanwhile (destroyed by an earlier receiver's reaction, say) is skipped, even when a new object
// now lives at its address. So receivers may create and destroy delegates of any kind while they
// are being told, and nested notices (a receiver's reaction that causes another notice) are fine.
//
// A receiver that raises is that receiver's failure alone: the walk logs it at level Error
// ("A delegate failed to handle a notice", fields "operation" and "Reason") and goes on with the
// next receiver, so that the other screens still hear of it and nothing unwinds into the SDK code
// that delivered the notice.
//
// The registries are never destroyed, so that a delegate living in static storage may still leave
// its registry during exit.
//
// Thread: the main thread only (the Qt event loop's, which is also the core message loop's); no lock.
// Debug builds abort when a registry is touched from another thread.
#pragma once

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

namespace delegate_detail {
// The Error line of a receiver that raised; `operation` names the interface and the operation
// ("CallsDelegate::onNewEvent").
void reportFailure(krel::string_ref operation, krel::string_ref reason) noexcept;
void reportFailure(krel::string_ref operation, const krel::exception& e) noexcept;
} // namespace delegate_detail

template <class T> class DelegateBase {
public:
    // The registered objects of T, in registry (ascending address) order, as they are now.
    static krel::array<T*> registered() {
        Registry& r = registry();
        KREL_ASSERT_SEQUENCE(r.sequence);
        krel::array<T*> out;
        out.reserve(r.entries.size());
        for (const Entry& e : r.entries)
            out.push_back(static_cast<T*>(e.object));
        return out;
    }

    static std::int32_t registeredCount() noexcept { return registry().entries.size(); }

    static bool isRegistered(const T* object) noexcept {
        if (object == nullptr)
            return false;
        const DelegateBase* const base = object;
        const Registry& r = registry();
        const std::int32_t at = r.lowerBound(base);
        return at < r.entries.size() && r.entries[at].object == base;
    }

    // Calls notify(T&) on every object registered now, in registry order, skipping each that has
    // left the registry by the time its turn comes. An exception from one receiver is logged under
    // `operation` and the walk goes on; none leaves forEach.
    template <class F> static void forEach(krel::string_ref operation, F&& notify) {
        Registry& r = registry();
        KREL_ASSERT_SEQUENCE(r.sequence);
        if (r.entries.empty())
            return;
        const krel::array<Entry> snapshot(r.entries.view());
        for (const Entry& e : snapshot) {
            if (!r.holds(e))
                continue;
            try {
                std::invoke(notify, *static_cast<T*>(e.object));
            } catch (const krel::exception& failure) {
                delegate_detail::reportFailure(operation, failure);
            } catch (const std::exception& failure) {
                delegate_detail::reportFailure(operation, krel::string_ref(failure.what()));
            } catch (...) {
                delegate_detail::reportFailure(operation, "an exception of unknown type");
            }
        }
    }

protected:
    DelegateBase() { registry().add(this); }
    DelegateBase(const DelegateBase&) : DelegateBase() {}
    // Assignment copies nothing of the registration: both objects stay registered as they were.
    DelegateBase& operator=(const DelegateBase&) noexcept { return *this; }
    virtual ~DelegateBase() { registry().remove(this); }

private:
    // The registry keeps the DelegateBase part's address: it is the same distance from every T
    // part, so the order is T's address order, and it is never cast to T before T is built.
    struct Entry {
        DelegateBase* object;
        // Told apart from a later registration at the same address.
        std::uint64_t serial;
    };

    struct Registry {
        krel::array<Entry> entries;
        std::uint64_t nextSerial = 1;
        krel::sequence_checker sequence;

        std::int32_t lowerBound(const void* object) const noexcept {
            std::int32_t low = 0;
            std::int32_t high = entries.size();
            while (low < high) {
                const std::int32_t mid = low + (high - low) / 2;
                if (std::less<const void*>()(entries[mid].object, object))
                    low = mid + 1;
                else
                    high = mid;
            }
            return low;
        }
        bool holds(const Entry& e) const noexcept {
            const std::int32_t at = lowerBound(e.object);
            return at < entries.size() && entries[at].object == e.object && entries[at].serial == e.serial;
        }
        void add(DelegateBase* object) {
            KREL_ASSERT_SEQUENCE(sequence);
            const std::int32_t at = lowerBound(object);
            if (at < entries.size() && entries[at].object == object)
                return;
            entries.insert(at, Entry{object, nextSerial++});
        }
        void remove(DelegateBase* object) noexcept {
            KREL_ASSERT_SEQUENCE(sequence);
            const std::int32_t at = lowerBound(object);
            if (at < entries.size() && entries[at].object == object)
                entries.erase(at, 1);
        }
    };

    static Registry& registry() noexcept {
        static Registry* const r = new Registry;
        return *r;
    }
};
