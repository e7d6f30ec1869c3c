// Texts of definition documents that may be translated before they are shown.
#pragma once

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer {

struct LocalizableText {
    krel::stable_array<char> text;
    // Whether the text is to be translated before it is shown.
    bool localizable = false;
    // The translation context; often empty.
    krel::stable_array<char> context;

    friend bool operator==(const LocalizableText&, const LocalizableText&) = default;
};

// The languages a text is chosen for: the locale's language ("de-CH") and a second language text
// ("de_DE"); either may be empty.
struct TextLanguages {
    krel::stable_array<char> primary;
    krel::stable_array<char> secondary;
};

// Reads the text of the node's child elements named `name`, preferring the one whose "lang" is the
// primary language, then the primary cut at its first "-", then the secondary language, then the
// secondary cut at its first "_", then the first element without a "lang" (or with an empty one);
// with none of these, `fallback`. From the chosen element: its text, its "context", and localizable
// when its "localizable" is "1" (an element chosen by language) or is not "0" (one without).
LocalizableText readLocalizableText(const krel::xml::tree& node, krel::string_ref name,
                                    const LocalizableText& fallback, const TextLanguages& languages);

// The same for the process's current languages (setCurrentTextLanguages; none until set).
LocalizableText readLocalizableText(const krel::xml::tree& node, krel::string_ref name,
                                    const LocalizableText& fallback);

// The languages the locale service reports. Main thread.
void setCurrentTextLanguages(TextLanguages languages);
const TextLanguages& currentTextLanguages() noexcept;

} // namespace Rurezizer
