#include "shared/Media/LocalizableText.h"

#include <utility>

namespace Rurezizer {

namespace {

TextLanguages& current() noexcept {
    static TextLanguages languages;
    return languages;
}

krel::string_ref cutAt(krel::string_ref text, char separator) noexcept {
    for (std::int32_t i = 0; i < text.size(); ++i)
        if (text[i] == separator)
            return text.sub(0, i);
    return text;
}

const krel::xml::tree* elementFor(const krel::xml::tree& node, krel::string_ref name, krel::string_ref language) {
    if (language.empty())
        return nullptr;
    for (const krel::xml::tree& child : node.nodes)
        if (child.name == name && child.attributes.value_of("lang") == language)
            return &child;
    return nullptr;
}

} // namespace

LocalizableText readLocalizableText(const krel::xml::tree& node, krel::string_ref name,
                                    const LocalizableText& fallback, const TextLanguages& languages) {
    const krel::string_ref candidates[] = {languages.primary.view(), cutAt(languages.primary.view(), '-'),
                                           languages.secondary.view(), cutAt(languages.secondary.view(), '_')};
    for (const krel::string_ref language : candidates) {
        if (const krel::xml::tree* chosen = elementFor(node, name, language)) {
            return LocalizableText{chosen->data, chosen->attributes.value_of("localizable") == "1",
                                   chosen->attributes.value_of("context")};
        }
    }
    for (const krel::xml::tree& child : node.nodes) {
        if (child.name == name && child.attributes.value_of("lang").empty()) {
            return LocalizableText{child.data, !(child.attributes.value_of("localizable") == "0"),
                                   child.attributes.value_of("context")};
        }
    }
    return fallback;
}

LocalizableText readLocalizableText(const krel::xml::tree& node, krel::string_ref name,
                                    const LocalizableText& fallback) {
    return readLocalizableText(node, name, fallback, current());
}

void setCurrentTextLanguages(TextLanguages languages) {
    current() = std::move(languages);
}

const TextLanguages& currentTextLanguages() noexcept {
    return current();
}

} // namespace Rurezizer
