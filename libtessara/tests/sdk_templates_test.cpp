// The SDK module's own services for placeholder variables, templates, theme resources and tabs, as a
// headless program gets them: registered at start-up and reached through the service holder, under a
// German language setting and without an SDK context.

#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_json.h"
#include "krel_json2.h"
#include "shared/Context/BuiltinVariables.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Placeholders/VariableResolverService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Tabs/TabService.h"
#include "shared/Templates/TemplateService.h"
#include "shared/Theme/ThemeResourceService.h"
#include "shared/Translations/LocaleService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using storage_test::str;

TEST(SdkTemplates, TheModulesServicesAnswerAHeadlessProgram) {
    sdk_test::inFreshProcess([] {
        // Made first, so that the private folders are in place before a service is created and
        // stay until the look-ups are done.
        const sdk_test::PrivateHome home;
        ::setenv("LANGUAGE", "de", 1);
        ::setenv("LANG", "de_DE.UTF-8", 1);
        // Must come before the first look-up, which starts the stage from the modules registered
        // by then.
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        using Rurezizer::SdkServiceHolder;

        const auto variables = SdkServiceHolder::get<Rurezizer::Placeholders::VariableResolverService>().lock();
        ASSERT_TRUE(variables);
        const Rurezizer::Account::AccountSelector defaultAccount{Rurezizer::Account::DefaultAccountMarker{}};
        // Keeps an unknown variable apart from an empty one: the checks for "" below pass only
        // when the resolver knows the name and has no text for it.
        const auto now = [&](const char* name) {
            const auto value = variables->resolve(defaultAccount, {}, krel::string_ref(name), {});
            return value ? str(value->view()) : std::string("<absent>");
        };
        // One source with the provisioning requests' variables: the runtime facts.
        krel::json::dict builtin;
        Rurezizer::builtinVariables(builtin);
        const std::string installId = now("installId");
        EXPECT_EQ(installId.size(), 32u);
        // The two sources spell the name differently, "installId" for the resolver and "installid"
        // in the dictionary, but must give the same value.
        EXPECT_EQ(installId, str(builtin.find(krel::string_ref("installid"))->string_if()->view()));
        EXPECT_EQ(now("locale"), str(builtin.find(krel::string_ref("locale"))->string_if()->view()));
        const auto locale = SdkServiceHolder::get<Rurezizer::Translations::LocaleService>().lock();
        ASSERT_TRUE(locale);
        const auto current = locale->currentLocale();
        // The locale service may have no current locale; the variable is then expected to be empty
        // rather than absent.
        EXPECT_EQ(now("locale"), current ? str(current->view()) : "");
        EXPECT_EQ(now("locale"), "de") << "the SDK's own locale service reads the session's languages";
        EXPECT_EQ(now("platform"), "Linux");
        EXPECT_EQ(now("device"), "PC");
        EXPECT_EQ(now("deviceAppIdHash").size(), 40u);
        EXPECT_EQ(now("libraryVersion"), "1.0.0");
        // No push layer and no accounts yet.
        EXPECT_EQ(now("pushToken"), "");
        EXPECT_EQ(now("defaultAccountId"), "");

        const auto templates = SdkServiceHolder::get<Rurezizer::Templates::TemplateService>().lock();
        ASSERT_TRUE(templates);
        // Three expressions in one text, split by single spaces. Without accounts the list prints
        // as [], the number 0301 comes back unchanged, and %user% stays as written because nothing
        // replaces it.
        const auto rendered = templates->render(
            krel::string_ref("{{ print getAccountsIds() }} {{ print \"0301\"!.rewriteNumber() }}"
                             " {{ print \"%user%\"!.replacePlaceholder(\"url\") }}"),
            krel::json2::object(), {}, {});
        // Checked before value() is read, since rendering can end without a text.
        ASSERT_TRUE(rendered);
        EXPECT_EQ(str(rendered.value().view()), "[] 0301 %user%");

        const auto theme = SdkServiceHolder::get<Rurezizer::Theme::ThemeResourceService>().lock();
        const auto tabs = SdkServiceHolder::get<Rurezizer::Tabs::TabService>().lock();
        ASSERT_TRUE(theme && tabs);
        // The ids cover an empty one, a plain name, a file name, and a $ both between two parts
        // and on its own. None may be found; the trace names the id that was.
        for (const char* id : {"", "Keypad", "logo.png", "pack$key", "$"}) {
            SCOPED_TRACE(id);
            const krel::string_ref r(id);
            // One check covers all six getters, so a failure tells the id but not which getter
            // answered.
            EXPECT_FALSE(theme->getImageFile(r) || theme->getAudioFile(r) || theme->getFontFile(r) ||
                         theme->getAlternateAudioFile(r) || theme->getNumericValue(r) || theme->getVakFile(r, r));
            EXPECT_FALSE(tabs->tabTypeForName(r));
        }
    });
}

} // namespace
