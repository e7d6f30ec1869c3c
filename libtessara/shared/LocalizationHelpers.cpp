/*
 * Picks one text out of a group of same-named child elements, or gathers the group into a map. The
 * shorter getLocalizedText finds the two language codes and passes them to the longer one, which
 * leaves the choice to readLocalizableText. getLocalizedTextMap goes through the direct children
 * itself and needs no locale service.
 */
#include "shared/LocalizationHelpers.h"

#include <string_view>

#include "shared/SdkServiceHolder.h"
#include "shared/Translations/LocaleService.h"
#include "shared/Translations/TranslationDefinitions.h"

namespace Rurezizer {

namespace {

std::string_view view(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// Null means the attribute is absent, which getLocalizedTextMap tells apart from an empty value.
const krel::xml::attribute* attributeNamed(const krel::xml::tree& node, std::string_view name) {
    return node.attributes.find(krel::string_ref(name));
}

} // namespace

LocalizableText getLocalizedText(const krel::xml::tree& parentNode, krel::string_ref tagName,
                                 const LocalizableText& defaultText) {
    krel::string platform;
    krel::string application;
    if (const auto locale = SdkServiceHolder::get<Translations::LocaleService>().lock()) {
        platform = locale->platformLanguageCode();
        application = locale->applicationLanguageCode();
    } else {
        // Before the SDK is up the process locale stands in, so texts read early are not left in the
        // document's default language.
        struct ProcessLocale final : Translations::LocaleService {
            // Only the current locale is answered here, with nothing; both language codes come
            // from the inherited methods.
            krel::optional<krel::string> currentLocale() override { return {}; }
        } process;
        platform = process.platformLanguageCode();
        application = process.applicationLanguageCode();
    }
    // Both codes are held in locals of this function, so the views passed on stay valid for the
    // whole call.
    return getLocalizedText(parentNode, tagName, application.view(), platform.view(), defaultText);
}

LocalizableText getLocalizedText(const krel::xml::tree& parentNode, krel::string_ref tagName,
                                 krel::string_ref applicationCode, krel::string_ref platformCode,
                                 const LocalizableText& defaultText) {
    return readLocalizableText(parentNode, tagName, defaultText,
                               TextLanguages{krel::stable_array<char>(applicationCode),
                                             krel::stable_array<char>(platformCode)});
}

krel::array_map<krel::array<char>, krel::array<char>> getLocalizedTextMap(const krel::xml::tree& parentNode,
                                                                          krel::string_ref tagName) {
    krel::array_map<krel::array<char>, krel::array<char>> out;
    const std::string_view tag = view(tagName);
    for (const krel::xml::tree& child : parentNode.nodes) {
        if (view(child.name) != tag)
            continue;
        const krel::xml::attribute* lang = attributeNamed(child, "lang");
        // The key is a view of a constant or of the attribute's value until an array is made from
        // it below. The match is exact: "en" is renamed, while "en-US" keeps its own key.
        std::string_view key = Translations::defaultOverrideKey;
        if (lang)
            key = view(lang->value) == Translations::defaultLocale ? Translations::defaultKey : view(lang->value);
        out.set(krel::array<char>(krel::string_ref(key)), krel::array<char>(child.data.view()));
    }
    return out;
}

} // namespace Rurezizer
