// The value streams of preference keys: how a key is watched.
//
// Both streams of a key (the text stream and the typed stream) are one composition over the ring's
// producer of changed key names:
//   1. the producer's names,
//   2. kept only when equal to the key's name (same bytes, letter case counts),
//   3. each mapped to the key's value read afresh at that moment,
//   4. preceded by the snapshot, the value read when the stream object was made,
//   5. (concatenated: the snapshot first, then the mapped names),
//   6. with repeated values dropped (the value type's equality).
// Subscribing delivers the snapshot inside the subscribe call, then every later different value,
// synchronously on the thread that changed the key. Every subscription runs its own chain (its own
// repeat filter); releasing its handle ends it. A live stream never completes.
//
// Making a stream reads the key; a failure there (an enumeration text outside its table) reaches the
// caller. The same failure while a change is delivered is logged as a consumer's would be ("error in
// consumer on_next") and only that change is lost: the subscription goes on.
//
// The stream refers to its key and its ring without owning them. The ring must outlive every
// stream object and subscription made from the key; once the key is destroyed its streams deliver
// nothing more.
#pragma once

#include <utility>

#include "krel_belts.h"
#include "krel_compare.h"
#include "krel_exception.h"
#include "krel_optional.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace PreferenceKeys::detail {

template <class T, class Read>
krel::belts::belt<T> liveKeyStream(const KeyRing& ring, const BasicKey& key, T snapshot, Read read) {
    // The name is a view into the key's own name, valid while the key lives; both lambdas look only
    // after checking that it does.
    const krel::string_ref name = key.name().view();
    const krel::weak_ptr<const char> alive = key.lifetime();
    krel::belts::belt<krel::optional<T>> reads =
        ring.changedKeyNames()
            .filter([name, alive](const krel::string& changed) { return !alive.expired() && changed.view() == name; })
            .map([read, alive](const krel::string&) -> krel::optional<T> {
                if (alive.expired())
                    return krel::optional<T>();
                // The read happens inside the producer's delivery; a failure there must not end the
                // subscription, which a failing map stage would do.
                try {
                    return krel::optional<T>(read());
                } catch (const krel::exception& e) {
                    krel::belts::hidden::log_consumer_exception(KREL_LOCATION, "error in consumer on_next", &e);
                } catch (...) {
                    krel::belts::hidden::log_consumer_exception(KREL_LOCATION, "error in consumer on_next", nullptr);
                }
                return krel::optional<T>();
            });
    krel::belts::belt<T> changes = reads.filter([](const krel::optional<T>& value) { return value.has_value(); })
                                       .map([](const krel::optional<T>& value) { return *value; });
    return krel::belts::concat(krel::belts::just<T>(std::move(snapshot)), changes)
        .distinct_until_changed(krel::default_equals_compare_functor());
}

} // namespace PreferenceKeys::detail
