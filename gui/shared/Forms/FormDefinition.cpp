/*
 * Checks form documents and unpacks them into plain structures, leaving entries and
 * transformations as raw JSON. The builder later reads the objects inside them through readObject,
 * which brings both notations to one shape. Failures are raised as exceptions.
 */
#include "gui/shared/Forms/FormDefinition.h"

#include "gui/shared/Forms/FormsData.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Forms {

namespace Json = Rurezizer::JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

// An absent key gives an empty array, so only a present value of another type is an error.
krel::array<object> arrayOrEmpty(const dictionary& members, krel::string_ref key) {
    const object* value = Json::find(members, key);
    if (value == nullptr)
        return {};
    return Json::asArray(*value);
}

} // namespace

InputData loadInputData(const InputFile& file) {
    const krel::string& name = file.name;
    try {
        if (!file.content.is_dict())
            raise(krel::string("Json is not a dict"), KREL_LOCATION);
        const dictionary& members = file.content.get<dictionary>();
        InputData data;
        data.title = Json::optional(members, "title", Rurezizer::Translations::TranslationRequest::fromJson);
        if (const object* storage = Json::find(members, "defaultStorage"))
            data.defaultStorage = *storage;
        data.source = name;
        // A route of the wrong type fails inside asString; the check below sees only an absent
        // one.
        const krel::optional<krel::string> route = Json::optional(members, "route", Json::asString);
        if (!route)
            raise(krel::string("Missing route"), KREL_LOCATION);
        data.route = *route;
        data.items = arrayOrEmpty(members, "items");
        data.transformations = arrayOrEmpty(members, "transformations");
        if (data.items.empty() && data.transformations.empty())
            raise(krel::string("No entries or transformations found"), KREL_LOCATION);
        return data;
    } catch (krel::exception& e) {
        krel::string note;
        krel::format(note, "Loading input data from file: %{}", name);
        // The note is added to the caught object itself and the bare throw passes that same object
        // on, so its concrete type survives for the callers.
        addContext(e, note);
        throw;
    }
}

ObjectDefinition readObject(const object& value) {
    if (value.is_string()) {
        ObjectDefinition definition;
        definition.type = Json::asString(value);
        // Keeping "@" here lets a factory read its parameters alike for the short and the long
        // notation.
        definition.parameters.set(krel::stable_array<char>("@"), value);
        return definition;
    }
    if (value.is_dict()) {
        const dictionary& members = value.get<dictionary>();
        return ObjectDefinition{Json::required(members, "@", Json::asString), members};
    }
    krel::string message;
    krel::format(message, "Unsupported object type %{}", object::type_name(value.kind()));
    raise(std::move(message), KREL_LOCATION);
}

} // namespace Forms
