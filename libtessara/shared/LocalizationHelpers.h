// User-visible texts of settings and definition documents (a validator's message, a tone's name) come
// as a group of sibling elements of one name, one per language, told apart by their "lang"
// attribute; the one without it is the default. These pick the text to show in the application's
// language, or collect every language for the translation layer.
//
// Thread: any; the language codes come from the registered locale service (the process locale when
// none is registered).
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Media/LocalizableText.h"

namespace Rurezizer {

// The application's language code first ("pt-BR", then "pt"), then the platform's ("pt_BR", then
// "pt"), then the child without a language; `defaultText` when the group offers none of them.
LocalizableText getLocalizedText(const krel::xml::tree& parentNode, krel::string_ref tagName,
                                 const LocalizableText& defaultText);
LocalizableText getLocalizedText(const krel::xml::tree& parentNode, krel::string_ref tagName,
                                 krel::string_ref applicationCode, krel::string_ref platformCode,
                                 const LocalizableText& defaultText);

// Every language's text by code; "en" is filed as "_default", the child without "lang" as
// "_default_override". A later child replaces an earlier one of the same code.
krel::array_map<krel::array<char>, krel::array<char>> getLocalizedTextMap(const krel::xml::tree& parentNode,
                                                                          krel::string_ref tagName);

} // namespace Rurezizer
