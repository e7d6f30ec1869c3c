// The body with which a server (HTTP layer, web-service agents, provisioning downloads) replaces
// the requests the client should send, and the value type of a preference key: a message and named
// requests, kept sorted by name, names unique.
//
// JSON: {"message": text, "requestList": {name: request, ...}}, written in name order. Reading
// raises krel::json::parse_exception with Request.h's messages, each failure inside a member or a
// named request noted with "loading key: \"KEY\""; nothing partly read is returned.
//
// A plain value: not synchronised.
#pragma once

#include "krel_array_map.h"
#include "krel_json2.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "shared/Placeholders/Request.h"

namespace Rurezizer::Placeholders {

using NamedRequests = krel::array_map<krel::stable_array<char>, Request>;

// A map of named requests as one JSON object, one member per entry in name order; and back.
krel::json2::dictionary namedRequestsToJson(const NamedRequests& requests);
NamedRequests namedRequestsFromJson(const krel::json2::object& value);

struct ReplacementRequestList {
    krel::string message;
    NamedRequests requestList;

    static ReplacementRequestList fromJson(const krel::json2::object& value);
    // The preference value's form: the JSON text of the object. Text that is no JSON document (or
    // has more than white space after it) raises krel::json::parse_exception "Invalid JSON".
    static ReplacementRequestList fromJsonText(krel::array_const_ref<char> text);
    krel::json2::dictionary toJson() const;
    krel::string toJsonText() const;

    friend bool operator==(const ReplacementRequestList& a, const ReplacementRequestList& b) noexcept;
};

} // namespace Rurezizer::Placeholders
