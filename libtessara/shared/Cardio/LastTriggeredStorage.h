// Where a heartbeat keeps the wall-clock time of its latest firing (signed microseconds since 1970,
// 0 for none), so that a heartbeat started again, or made anew over a kept time, fires one interval
// after that firing rather than one interval after the start.
//
// Thread: the heartbeat's (the main thread); no lock.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"

#include <cstdint>

namespace PreferenceKeys {
class BasicKey;
}

namespace Rurezizer::Cardio {

class LastTriggeredStorage {
public:
    virtual ~LastTriggeredStorage() = default;
    // Lets the storage fetch the services it needs; called from the heartbeat's acquireDependencies.
    virtual void acquireDependencies(const krel::service_resolver* resolver) = 0;
    // The stored time, 0 when there is none.
    virtual std::int64_t lastTriggered() = 0;
    virtual void setLastTriggered(std::int64_t time) = 0;

protected:
    LastTriggeredStorage() = default;
    LastTriggeredStorage(const LastTriggeredStorage&) = default;
    LastTriggeredStorage& operator=(const LastTriggeredStorage&) = default;
};

// Kept for the life of the object only.
class InMemoryLastTriggeredStorage final : public LastTriggeredStorage {
public:
    void acquireDependencies(const krel::service_resolver*) override {}
    std::int64_t lastTriggered() override { return _time; }
    void setLastTriggered(std::int64_t time) override { _time = time; }

private:
    std::int64_t _time = 0;
};

// Kept as decimal text in a preference key, so that it survives the process. The key is asked for
// at every use (a key set may be rebuilt meanwhile); while there is none, reads give 0 and writes do
// nothing. A text that is empty or not a whole decimal 64-bit number reads 0.
class PrefKeyLastTriggeredStorage final : public LastTriggeredStorage {
public:
    using KeyAccess = krel::callback<::PreferenceKeys::BasicKey*()>;

    explicit PrefKeyLastTriggeredStorage(KeyAccess key);

    void acquireDependencies(const krel::service_resolver*) override {}
    std::int64_t lastTriggered() override;
    void setLastTriggered(std::int64_t time) override;

    // The stored form's reading: 0 for anything but an optional '-' and decimal digits in range.
    static std::int64_t parseTime(krel::array_const_ref<char> text) noexcept;

private:
    KeyAccess _key;
};

} // namespace Rurezizer::Cardio
