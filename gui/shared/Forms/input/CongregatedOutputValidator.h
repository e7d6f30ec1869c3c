// The checks congregated pages pass before any widget is built: every page has a title and a default
// storage; routes are not empty, have no wildcard, no empty or non-alphabetic literal, no empty or
// unknown parameter (an ArgumentType, case ignored) and no two pages whose routes differ only in
// parameter names; entry ids are unique within a page (nested entries included). The first violation
// raises a ValidatorException and nothing is repaired.
#pragma once

#include "gui/shared/Forms/FormsData.h"
#include "gui/shared/Forms/input/CongregationData.h"
#include "krel_callback.h"
#include "krel_json2.h"
#include "krel_route_pattern.h"

namespace Forms::Input {

class Validator {
public:
    class ValidatorException : public krel::make_exception_type<FormsException> {
    public:
        using krel::make_exception_type<FormsException>::make_exception_type;
    };

    static void validate(const Congregation::CongregationOutput& output);
    static void assertMetadataFilled(const Congregation::CongregationOutput& output);
    static void assertValidRoutes(const Congregation::CongregationOutput& output);
    static void assertNoDuplicatedIds(const Congregation::CongregationOutput& output);
    // The route's signature: literals kept, parameters unnamed, both flags clear.
    static krel::route_pattern extractArguments(const krel::route_pattern& route);
    // Each entry dictionary, a container before its children (through widget "items" only).
    static void forEachEntry(const krel::array<krel::json2::object>& entries,
                             const krel::callback<void(const krel::json2::dictionary&)>& visit);
};

} // namespace Forms::Input
