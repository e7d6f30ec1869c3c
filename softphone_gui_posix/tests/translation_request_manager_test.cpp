// The texts of translation requests in the running program before its translations load: keys stand
// for themselves, raw texts as they stand, the empty request is empty.
#include "app_test_support.h"

#include "Services/Translations/TranslationRequestManager.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

namespace {

using Rurezizer::Translations::KeyedTranslationRequest;
using Rurezizer::Translations::RawTranslationRequest;
using Rurezizer::Translations::TranslationRequest;

TranslationRequest keyed(const char* key, std::vector<const char*> arguments = {}, krel::optional<std::int32_t> count = {}) {
    KeyedTranslationRequest request{krel::string(key), count, {}};
    for (const char* argument : arguments)
        request.arguments.push_back(krel::string(argument));
    return TranslationRequest{request};
}

TEST(TranslationRequestManager, KeysRawTextsAndTheEmptyRequest) {
    app_test::inProgramProcess([](char**) {
        const auto manager = Rurezizer::SdkServiceHolder::get<Rurezizer::Translations::TranslationRequestManager>().lock();
        ASSERT_TRUE(manager);
        struct {
            const char* name;
            TranslationRequest request;
            const char* text;
        } cases[] = {
            // Before the translations have loaded a key stands for itself, its arguments unused.
            {"a key", keyed("registration_failed"), "registration_failed"},
            {"a key with its argument", keyed("show_1", {"Bob"}), "show_1"},
            {"a raw text", TranslationRequest{RawTranslationRequest{krel::string("Park <b>me</b>")}}, "Park <b>me</b>"},
            {"a raw text that looks like a key", TranslationRequest{RawTranslationRequest{krel::string("dismiss")}}, "dismiss"},
            {"nothing", TranslationRequest{}, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(manager->resolveTranslation(c.request).toStdString(), c.text);
        }
    });
}

} // namespace
