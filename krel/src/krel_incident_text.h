// The readable text form of incident entries: what log files, the serializer log sink, the log
// header and the log export show. Each entry becomes a block of lines ended by an empty line, so a
// log is a sequence of blocks.
//
// Block layout (each part only when its switch is on):
//     Warning                                            level (not for compact entries)
//     Rurezizer/Calls                                    scope path (not general_message)
//     2024-01-02T03:04:05.678Z (1704164645678000) (+12.5 ms)   time, raw microseconds, elapsed
//     TID: 4242                                          thread (not the main thread)
//     Origin: calls.cpp:120                              origin (not for compact entries)
//     krel::calls::start                                 message lines
//     Correlation Id: 7f3a                               correlation
//            Call Id: abc                                data fields, keys right-aligned
//     <details lines>
//     <empty line>
// A compact entry (Debug in general_message) has no level, scope or origin line. Keys align on
// ": " at the key column width: 14 when there is a correlation id, at least the longest data key;
// continuation lines of a value start at the value column.
#pragma once

#include "krel_incident.h"
#include "krel_string.h"

namespace krel::incident {

struct text_options {
    bool time = true;
    bool elapsed = true;
    bool origin = true;
    bool thread = true;
    bool correlation = true;
    bool level = true;
    bool scope = true;
    bool message = true;
    bool data = true;
    bool details = true;

    // Every part: log files, the serializer sink, the export.
    static constexpr text_options all() noexcept { return {}; }
    // Origin, message, data and details only: the log header.
    static constexpr text_options header() noexcept {
        return {false, false, true, false, false, false, false, true, true, true};
    }
};

// Appends the block of `e` to `out` and returns `out`. `previous` (may be null) is the entry
// written before it, for the elapsed time. Throws "Timestamp overflow" for a timestamp outside the
// calendar's range when the time is shown, and the text's growth failure.
string& append_text(const entry& e, string& out, const entry* previous, const text_options& options);

namespace hidden {

// Appends the lines of `text` (cut at "\r\n", "\n\r", "\n" or "\r"; a break at the very end adds no
// empty line) joined by "\n" and `indent` spaces, then "\n".
void append_lines(string& out, string_ref text, std::int32_t indent);

} // namespace hidden

} // namespace krel::incident
