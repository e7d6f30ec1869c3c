// Picking a group's text by language, and collecting every language's text, from document snippets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "krel_xml_tree.h"
#include "shared/LocalizationHelpers.h"
#include "shared/Translations/LocaleService.h"

namespace {

// The view carries its own length, so the copy takes exactly size() characters and doesn't depend
// on a terminating zero.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// A failed parse is recorded with the offending text, but the test goes on with whatever tree
// resulted, so look at this failure before any that follow it.
krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

// Text and context both differ from what the snippets contain, so a result of "fallback" or "fb"
// proves that no child was chosen.
Rurezizer::LocalizableText fallback() {
    Rurezizer::LocalizableText t;
    t.text = krel::stable_array<char>(krel::string_ref("fallback"));
    t.localizable = true;
    t.context = krel::stable_array<char>(krel::string_ref("fb"));
    return t;
}

// The rows pin the order of choice: the full code, then its language part, then a child with a
// missing or empty lang, then the caller's fallback. For "pt-BR" the first row skips both plain
// and pt although they come earlier in the document, so position doesn't decide between levels.
TEST(LocalizedText, PicksTheMostSpecificLanguageThenTheDefaultChild) {
    const std::string ptBR = "<message lang=\"pt-BR\">br</message>";
    const std::string pt = "<message lang=\"pt\">pt</message>";
    const std::string plain = "<message context=\"ctx\">plain</message>";
    const std::string upper = "<message lang=\"PT-br\">upper</message>";
    struct Case {
        std::string children;
        const char* application;
        const char* platform;
        const char* text;
        // A child chosen by its language counts as not localizable unless it says localizable="1";
        // a default child counts as localizable unless it says "0". The fallback keeps its own
        // flag, which is true here.
        bool localizable;
    } cases[] = {
        {plain + pt + ptBR, "pt-BR", "", "br", false},
        {plain + pt, "pt-BR", "", "pt", false},
        {plain + upper, "pt-BR", "", "plain", true},            // codes compare exactly
        {"<message lang=\"pt_BR\">u</message>" + pt, "", "pt_BR", "u", false},
        {pt + plain, "", "pt_BR", "pt", false},                 // the platform code cut at "_"
        {plain + "<message lang=\"de\" localizable=\"1\">de</message>", "de-AT", "", "de", true},
        {"<message localizable=\"0\">fixed</message>", "fr", "fr_FR", "fixed", false},
        {"<message lang=\"\">empty lang</message>" + plain, "fr", "", "empty lang", true},
        {"<other>x</other>", "fr", "", "fallback", true},         // no child of the name
        {pt, "", "", "fallback", true},                           // no code and no default child
    };
    for (const Case& c : cases) {
        const krel::xml::tree doc = parse("<root>" + c.children + "</root>");
        const Rurezizer::LocalizableText t =
            Rurezizer::getLocalizedText(doc, "message", c.application, c.platform, fallback());
        EXPECT_EQ(str(t.text), c.text) << c.children << " for " << c.application << "/" << c.platform;
        EXPECT_EQ(t.localizable, c.localizable) << c.children;
    }
    const krel::xml::tree doc = parse("<root>" + plain + "</root>");
    // The context comes from the same place as the text: "ctx" from the chosen default child, and
    // "fb" below, where the root has no children and the fallback is returned whole.
    EXPECT_EQ(str(Rurezizer::getLocalizedText(doc, "message", "fr", "", fallback()).context), "ctx");
    EXPECT_EQ(str(Rurezizer::getLocalizedText(parse("<root/>"), "message", "fr", "", fallback()).context), "fb");
}

// Unlike the single pick, the map keeps an empty lang and a missing lang apart: the first is filed
// under the empty key, the second under _default_override.
TEST(LocalizedText, MapFilesEnglishAndTheDefaultUnderReservedKeysLaterChildrenWinning) {
    const krel::xml::tree doc = parse("<root><message lang=\"en\">one</message><message lang=\"de\">de</message>"
                                      "<message lang=\"en\">two</message><message lang=\"\">blank</message>"
                                      "<message lang=\"ab\">ab</message><skip>x</skip></root>");
    const auto map = Rurezizer::getLocalizedTextMap(doc, "message");
    std::string listed;
    for (const auto& e : map)
        listed += str(e.first) + "=" + str(e.second) + ";";
    // "one" is replaced by "two" because both are English and share _default. The empty key sorts
    // first, and "_" comes before the lowercase letters in ASCII, so _default precedes ab and de.
    EXPECT_EQ(listed, "=blank;_default=two;ab=ab;de=de;") << "sorted by key, no _default_override";

    const auto withDefault =
        Rurezizer::getLocalizedTextMap(parse("<root><message>d</message><message>e</message></root>"), "message");
    ASSERT_EQ(withDefault.size(), 1);
    EXPECT_EQ(str(withDefault.entry_at(0).first), "_default_override");
    EXPECT_EQ(str(withDefault.entry_at(0).second), "e");
}

// The stand-by locale service answers the process locale's language in both forms.
TEST(LocalizedText, ProcessLocaleGivesBothCodeForms) {
    // Puts LC_ALL back however the test ends, since the environment is shared by the whole
    // process. The value is copied because later setenv calls may invalidate the pointer from
    // getenv, and the flag tells an unset variable from an empty one.
    struct Restore {
        std::string all = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
        bool had = std::getenv("LC_ALL") != nullptr;
        ~Restore() { had ? setenv("LC_ALL", all.c_str(), 1) : unsetenv("LC_ALL"); }
    } restore;
    // With no current locale of its own, the service leaves both codes to the base class, which is
    // what the cases exercise.
    struct Service final : Rurezizer::Translations::LocaleService {
        krel::optional<krel::string> currentLocale() override { return {}; }
    } service;
    struct {
        const char* env;
        const char* platform;
        const char* application;
    } cases[] = {{"pt_BR.UTF-8", "pt_BR", "pt-BR"}, {"de_DE@euro", "de_DE", "de-DE"}, {"C", "", ""}, {"POSIX", "", ""},
                 {"fr", "fr", "fr"}};
    for (const auto& c : cases) {
        setenv("LC_ALL", c.env, 1);
        // The codeset after "." and the modifier after "@" are cut off: "pt_BR.UTF-8" gives
        // "pt_BR" here and "pt-BR" below. C and POSIX name no language and give empty codes.
        EXPECT_EQ(str(service.platformLanguageCode().view()), c.platform) << c.env;
        EXPECT_EQ(str(service.applicationLanguageCode().view()), c.application) << c.env;
    }
    // The whole group picks from the process locale when no service is registered.
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    // No child carries the full Austrian code, so the pick has to shorten it to "de"; getting
    // "plain" would mean the process locale was not consulted.
    const krel::xml::tree doc =
        parse("<root><message>plain</message><message lang=\"de\">deutsch</message></root>");
    EXPECT_EQ(str(Rurezizer::getLocalizedText(doc, "message", fallback()).text), "deutsch");
}

} // namespace
