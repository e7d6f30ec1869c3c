// Congregation of form definitions: every definition of a route (the baseline's first, then the
// overlays') becomes one list of transformations (its entries as bottom adds, then its own
// transformations), which is replayed on an empty entry list to give the route's page.
//
// Transformations: {"action": "Add"|"Remove"|"RemoveAll"|"Replace"|"Edit" (exact, else ASCII case
// ignored), ...}. Add puts a copy of "item" at its "placement" ("top", "bottom", or {"before" |
// "after" | "topOf" | "bottomOf": anchor id}, looked for in that order); Remove drops the first entry
// of an id (one not found is only logged); RemoveAll empties the page; Replace puts a copy of "item"
// in place of the first entry of an id; Edit changes the members "widget", "condition", "storage",
// "item" of the first entry of an id that takes the edit (null removes a member).
//
// Entries are found by id depth first through every nested array and dictionary, in order; only
// dictionaries that are elements of an array can match (the others are searched inside). The walk
// goes no deeper than krel::json2::max_nesting_depth levels: a definition built deeper is refused
// with "Entries nested deeper than 512 levels", so a hostile overlay cannot exhaust the stack.
//
// Every refusal is a CongregatorException (the search may also raise the JSON reader's type error
// for an "id" that is not a string), with the notes of the steps around it. Each page's steps are
// logged as one Info entry "Forms Congregator for page: ROUTE".
//
// Runs on the caller's thread; no state between calls.
#pragma once

#include <cstdint>

#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/Forms/input/CongregationData.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Forms::Input::Congregation {

class CongregationInputTransformer {
public:
    static CongregationInput transform(const krel::array<InputData>& baseline,
                                       const krel::array<InputData>& overlays);
};

namespace Transformer {

enum class ApplicationResult : std::int32_t { NotApplied = 0, Applied = 1 };

// Given the array that holds the found entry and the entry's index in it.
using ItemTransformer = krel::callback<ApplicationResult(krel::array<krel::json2::object>&, std::int32_t)>;

ApplicationResult applyToItem(krel::array<krel::json2::object>& entries, krel::string_ref id,
                              ItemTransformer& transformer);

} // namespace Transformer

class Congregator {
public:
    KREL_STRING_ENUM(ActionType, (Add, 0, "Add"), (Remove, 1, "Remove"), (RemoveAll, 2, "RemoveAll"),
                     (Replace, 3, "Replace"), (Edit, 4, "Edit"));

    struct Placement {
        enum class Kind : std::int32_t {
            Top = 0,
            Bottom = 1,
            Before = 2,
            After = 3,
            TopOf = 4,
            BottomOf = 5
        };
        krel::optional<krel::string> anchor;
        Kind kind = Kind::Bottom;
        // "Top", "Bottom", "Before ANCHOR", ...
        krel::string toString() const;
    };

    static CongregationOutput congregate(const CongregationInput& input);
};

} // namespace Forms::Input::Congregation
