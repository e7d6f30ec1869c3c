// Holds a lock for the rest of a scope.
#pragma once

#include <mutex>

namespace krel {

// The lock type that library objects guard their shared state with.
using critical_section = std::mutex;

class scoped_lock {
public:
    explicit scoped_lock(critical_section& section) : _section(section) { _section.lock(); }
    ~scoped_lock() { _section.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    critical_section& _section;
};

} // namespace krel
