#include "shared/LocalizationHelpers.h"

#include <string_view>

#include "shared/SdkServiceHolder.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer {

namespace {

std::string_view view(krel::array_const_ref<char> text) {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

const krel::xml::attribute* attributeNamed(const krel::xml::tree& node, std::string_view name) {
    return node.attributes.find(krel::string_ref(name));
}

// The first child of the group whose "lang" is exactly the code.
const krel::xml::tree* childForLanguage(const krel::xml::tree& parent, std::string_view tagName, std::string_view code) {
    for (const krel::xml::tree& child : parent.nodes) {
        if (view(child.name) != tagName)
            continue;
        const krel::xml::attribute* lang = attributeNamed(child, "lang");
        if (lang && view(lang->value) == code)
            return &child;
    }
    return nullptr;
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
            krel::optional<krel::string> currentLocale() override { return {}; }
        } process;
        platform = process.platformLanguageCode();
        application = process.applicationLanguageCode();
    }
    return getLocalizedText(parentNode, tagName, application.view(), platform.view(), defaultText);
}

LocalizableText getLocalizedText(const krel::xml::tree& parentNode, krel::string_ref tagName,
                                 krel::string_ref applicationCode, krel::string_ref platformCode,
                                 const LocalizableText& defaultText) {
    const std::string_view tag = view(tagName);
    const std::string_view a = view(applicationCode);
    const std::string_view b = view(platformCode);

    const krel::xml::tree* match = nullptr;
    auto tryCode = [&](std::string_view code) {
        if (!match)
            match = childForLanguage(parentNode, tag, code);
    };
    if (!a.empty()) {
        tryCode(a);
        tryCode(a.substr(0, a.find('-')));
    }
    if (!b.empty()) {
        tryCode(b);
        tryCode(b.substr(0, b.find('_')));
    }
    const bool languageMatch = match != nullptr;
    if (!match)
        for (const krel::xml::tree& child : parentNode.nodes) {
            if (view(child.name) != tag)
                continue;
            const krel::xml::attribute* lang = attributeNamed(child, "lang");
            if (!lang || lang->value.empty()) {
                match = &child;
                break;
            }
        }
    if (!match)
        return defaultText;

    LocalizableText out;
    out.text = match->data;
    if (const krel::xml::attribute* context = attributeNamed(*match, "context"))
        out.context = context->value;
    const krel::xml::attribute* localizable = attributeNamed(*match, "localizable");
    out.localizable = languageMatch ? (localizable && view(localizable->value) == "1")
                                    : !(localizable && view(localizable->value) == "0");
    return out;
}

krel::array_map<krel::array<char>, krel::array<char>> getLocalizedTextMap(const krel::xml::tree& parentNode,
                                                                          krel::string_ref tagName) {
    krel::array_map<krel::array<char>, krel::array<char>> out;
    const std::string_view tag = view(tagName);
    for (const krel::xml::tree& child : parentNode.nodes) {
        if (view(child.name) != tag)
            continue;
        const krel::xml::attribute* lang = attributeNamed(child, "lang");
        std::string_view key = "_default_override";
        if (lang)
            key = view(lang->value) == "en" ? std::string_view("_default") : view(lang->value);
        out.set(krel::array<char>(krel::string_ref(key)), krel::array<char>(child.data.view()));
    }
    return out;
}

} // namespace Rurezizer
