// A reference to a function definition by id, as buttons, triggers and composite functions hold it.
// It does not check that a function of that id exists; the functions service finds it when it runs.
//
// JSON: a string is the id (the empty text included); an object's required text "id" is the id; any
// other kind raises "Expected one of: [dict, string], but was: KIND" (krel::json::parse_exception).
// Text form: "FunctionRequest{ .id = ID }". Copies share the id text.
#pragma once

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Functions::Definitions {

struct FunctionRequest {
    krel::stable_array<char> id;

    static FunctionRequest fromJson(const krel::json2::object& value);
    // The required array member `key` of the object, each element a reference.
    static krel::array<FunctionRequest> listFromJson(const krel::json2::dictionary& members,
                                                     krel::string_ref key);

    static void format(krel::string& out, const FunctionRequest& value, krel::array_const_ref<char> modifier);

    friend bool operator==(const FunctionRequest& a, const FunctionRequest& b) noexcept {
        return a.id == b.id;
    }
};

// Who asks for a function to run: a web view or link from outside, or the application itself.
KREL_STRING_ENUM(InvocationContext, (External, 0, "External"), (Internal, 1, "Internal"));

} // namespace Rurezizer::Functions::Definitions
