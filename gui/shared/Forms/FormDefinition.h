// Form definition documents: one page's route, title, default storage, entries and transformations,
// as a file names them, and the object notation that widgets, conditions, actions, validators and
// storages are written in.
//
// Loading a file (loadInputData), in this order: the content must be a dictionary ("Json is not a
// dict"); "title", when present, is a translation request (its key noted on errors); "defaultStorage"
// is kept as any JSON value; "route" must be a string ("Missing route" when absent); "items" and
// "transformations", when present, arrays; at least one of them must hold an element ("No entries or
// transformations found"). Every failure gets the note "Loading input data from file: NAME".
//
// Object notation (readObject): a string is {"@": the string}; a dictionary names its type in "@"
// (a required string) and is handed over whole; anything else raises "Unsupported object type KIND".
#pragma once

#include "gui/shared/Translations/TranslationRequest.h"
#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Forms {

struct InputFile {
    krel::string name; // UTF-8; shown in messages and logs
    krel::json2::object content;
};

struct InputData {
    krel::string source;
    krel::string route;
    krel::array<krel::json2::object> items;
    krel::array<krel::json2::object> transformations;
    krel::optional<Rurezizer::Translations::TranslationRequest> title;
    krel::optional<krel::json2::object> defaultStorage;
};

InputData loadInputData(const InputFile& file);

struct ObjectDefinition {
    krel::string type;
    krel::json2::dictionary parameters; // "@" included
};
ObjectDefinition readObject(const krel::json2::object& value);

} // namespace Forms
