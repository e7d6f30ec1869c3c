#pragma once

// The XML stream processor's entries for the incident log, gathered in one function: one statement of
// the given level at `origin`, with the correlation id, the message (its first line the qualified name
// of the step that logs), the data fields in order and the details. An installed observer is told as
// well (the processor's tests use it).
//
// Building an entry costs (the details hold the message in its indented form), so the processor asks
// wanted() first and builds nothing when nobody listens.

#include <cstdint>

#include "krel_array.h"
#include "krel_location.h"
#include "krel_string.h"

namespace krel::protocol::xml_stream::hidden {

// Levels of the incident log.
inline constexpr std::int32_t level_debug = 1;
inline constexpr std::int32_t level_error = 4;

struct log_field {
    const char* key;
    string value;
};

struct log_record {
    location origin;
    std::int32_t level = level_debug;
    array_const_ref<char> correlation;
    string message;
    array<log_field> fields;
    string details;
};

// Whether any consumer (or an observer) might take an entry.
bool log_wanted() noexcept;

// Hands the entry to the consumers. Never fails.
void log(const log_record& record) noexcept;

// Sees every entry while installed; calls arrive on the thread that logs.
class log_observer {
public:
    virtual void logged(const log_record& record) = 0;

protected:
    ~log_observer() = default;
};

// Installs an observer (null removes it) and returns the previous one.
log_observer* set_log_observer(log_observer* observer) noexcept;

} // namespace krel::protocol::xml_stream::hidden
