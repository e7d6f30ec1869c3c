// One functions input document: its version and its buttons, triggers and functions, in document
// order. {"version": required 32-bit integer, "buttons", "triggers", "functions": optional arrays}.
//
// Reading: the three arrays first, then "version". A top-level fault ("buttons" that is no array, a
// missing or non-integer "version") fails the whole document. Inside the arrays an element that is
// not an object, or whose record fails with a krel::json::json_exception, is dropped with one Warning
// "Failed to parse button, because of error: REPORT. Skipping..." (trigger, function likewise; REPORT
// the error's full report) and the others are kept. Records are not compared with each other: two of
// one id are both returned.
//
// The document comes from provisioning, so it is bounded before anything is read: nesting no deeper
// than krel::json2::max_nesting_depth, no array longer than maxArrayLength elements, no string or key
// longer than maxTextBytes. A document past a bound fails whole with krel::json::json_exception
// "Functions input exceeds limits: WHAT" (the caller keeps what it had).
//
// Runs on the caller's thread; no state.
#pragma once

#include <cstdint>

#include "gui.softphone/shared/Functions/Definitions/Button.h"
#include "gui.softphone/shared/Functions/Definitions/Function.h"
#include "gui.softphone/shared/Functions/Definitions/Trigger.h"
#include "krel_array.h"
#include "krel_json2.h"

namespace Rurezizer::Functions::Definitions {

struct FunctionsFrameworkInputData {
    static constexpr std::int32_t maxArrayLength = 100000;
    static constexpr std::int32_t maxTextBytes = 1 << 20;

    std::int32_t version = 0;
    krel::array<Button> buttons;
    krel::array<Trigger> triggers;
    krel::array<Function> functions;

    // The caller has made sure the value is an object.
    static FunctionsFrameworkInputData fromJson(const krel::json2::dictionary& document);

    static krel::array<Button> buttonsFromJson(const krel::array<krel::json2::object>& elements);
    static krel::array<Trigger> triggersFromJson(const krel::array<krel::json2::object>& elements);
    static krel::array<Function> functionsFromJson(const krel::array<krel::json2::object>& elements);

    // Raises the limits error for a value past one of the bounds above.
    static void checkLimits(const krel::json2::object& value);
};

} // namespace Rurezizer::Functions::Definitions
