#pragma once

// The file-system layer's entries for the incident log, gathered in one function: one statement at
// `origin` with the message and the properties in order. An installed observer is told as well (the
// layer's tests use it).
//
// Callers test log_wanted() before they build property texts, so that an entry nobody wants costs
// nothing but that test.

#include "krel_array.h"
#include "krel_location.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::filesystem2::hidden {

enum class log_level : std::int32_t {
    debug = 1,
    bug = 5,
};

// One named value of an entry, already rendered as text.
struct log_property {
    const char* name = "";
    string_ref value;
};

// Whether an entry would reach anyone.
bool log_wanted() noexcept;

// Writes the entry and hands it to the observer, if one is installed. Never fails.
void log_incident(log_level level, const location& origin, string_ref message,
                  array_const_ref<log_property> properties) noexcept;

// The text of the "System Error" property: the errno value rendered in the "ERRNO" domain.
string system_error_text(int code);

// Sees every entry while installed; calls arrive on the thread that logs.
class log_observer {
public:
    virtual void incident(log_level level, const location& origin, string_ref message,
                          array_const_ref<log_property> properties) = 0;

protected:
    ~log_observer() = default;
};

// Installs an observer (null removes it) and returns the previous one.
log_observer* set_log_observer(log_observer* observer) noexcept;

} // namespace krel::filesystem2::hidden
