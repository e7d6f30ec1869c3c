// The context's web-service definitions and its recordings uploader: the method and timeout texts,
// every key landing in its own field, the configuration's "invitationCreated" entries, and the
// uploader that exists only with a URL and looks for work only when the history changed.

#include "context_start_test_support.h"

#include "fuzz_seed_support.h"
#include "shared/CallRecordingsUploader/Agent.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/WebService/Definition.h"
#include "shared/WebService/DefinitionReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using context_test::Sdk;
using context_test::withDefaults;
using context_test::xml;
using Rurezizer::Context;
using Rurezizer::WebService::Definition;
using sdk_test::text;

TEST(ContextWebServices, MethodAndTimeoutTextsReadWholeOrNotAtAll) {
    const struct {
        const char* text;
        std::int32_t method;
    } methods[] = {
        {"get", 1}, {"GET", 1}, {"Post", 2}, {"POST ", 0}, {" post", 0}, {"put", 3}, {"HEAD", 4},
        {"Delete", 5}, {"pAtCh", 6}, {"", 0}, {"ge", 0}, {"gets", 0}, {"options", 0}, {"p\xc3\xb6st", 0},
    };
    for (const auto& m : methods) {
        EXPECT_EQ(Context::parseWebServiceMethod(krel::string_ref(m.text)), m.method) << m.text;
        record_fuzz_seed("web_service_definition_fuzz",
                         std::string("<config><xMethod>") + m.text + "</xMethod></config>");
    }
    const struct {
        const char* text;
        std::uint32_t timeout;
    } timeouts[] = {
        {"30", 30}, {"0", 0}, {"30s", 0}, {"", 0}, {" 30", 0}, {"-5", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"99999999999999999999", 0},
    };
    for (const auto& t : timeouts) {
        EXPECT_EQ(Rurezizer::WebService::parseTimeout(krel::string_ref(t.text)), t.timeout) << t.text;
        record_fuzz_seed("web_service_definition_fuzz",
                         std::string("<config><xTimeout>") + t.text + "</xTimeout></config>");
    }
}

TEST(ContextWebServices, GlobalExternalProvisioningIsReadFromTheKeysAtEachCall) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        EXPECT_EQ(text(context.globalExtProvWebService().url.view()), "");
        auto& k = Sdk::keys().globalExtProv;
        k.url.setStringValue("https://prov.example/x");
        // The key itself takes only "", "GET" and "POST"; the other spellings are the table's above.
        k.method.setStringValue("POST");
        k.postData.setStringValue("a=1");
        k.contentType.setStringValue("text/plain");
        k.customHeaders.setStringValue("X-A: 1");
        k.authUsername.setStringValue("user");
        k.authPassword.setStringValue("secret");
        k.timeout.setStringValue("30");
        const Definition d = context.globalExtProvWebService();
        EXPECT_EQ(text(d.url.view()), "https://prov.example/x");
        EXPECT_EQ(d.method, Definition::Method::Post);
        EXPECT_EQ(text(d.postData.view()), "a=1");
        EXPECT_EQ(text(d.contentType.view()), "text/plain");
        EXPECT_EQ(text(d.customHeaders.view()), "X-A: 1");
        EXPECT_EQ(text(d.authUsername.view()), "user");
        EXPECT_EQ(text(d.authPassword.view()), "secret");
        EXPECT_EQ(d.timeout, 30u);
        EXPECT_EQ(text(d.authType.view()), "");
        EXPECT_EQ(text(d.builtInBody.view()), "");
        k.method.setStringValue("GET");
        EXPECT_EQ(context.globalExtProvWebService().method, Definition::Method::Get);
        k.method.setStringValue("");
        EXPECT_EQ(context.globalExtProvWebService().method, Definition::Method::None);
    });
}

TEST(ContextWebServices, InvitationDefinitionComesFromTheConfigurationEntries) {
    const char* const full = "<config><invitationCreatedUrl>https://inv.example/new</invitationCreatedUrl>"
                             "<invitationCreatedPostData>id=%id%</invitationCreatedPostData>"
                             "<invitationCreatedContentType>application/json</invitationCreatedContentType>"
                             "<invitationCreatedCustomHeaders>X-B: 2</invitationCreatedCustomHeaders>"
                             "<invitationCreatedMethod>put</invitationCreatedMethod>"
                             "<invitationCreatedTimeout>15</invitationCreatedTimeout>"
                             "<invitationCreatedAuthUsername>u</invitationCreatedAuthUsername>"
                             "<invitationCreatedAuthPassword>p</invitationCreatedAuthPassword>"
                             "<invitationCreatedAuthType>digest</invitationCreatedAuthType>"
                             "<invitationCreatedBuiltInBody>{}</invitationCreatedBuiltInBody>"
                             "<invitationCreatedLogging>full</invitationCreatedLogging>"
                             "<invitationCreatedBadTokenStatusCode>401</invitationCreatedBadTokenStatusCode>"
                             "<invitationCreatedLogOutStatusCode>403</invitationCreatedLogOutStatusCode>"
                             "<invitationCreatedReplacementMissingCode>422</invitationCreatedReplacementMissingCode>"
                             "<otherUrl>https://other.example</otherUrl></config>";
    record_fuzz_seed("web_service_definition_fuzz", std::string(full));
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml(full));
        const Definition* d = context.invitationWebService();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(text(d->url.view()), "https://inv.example/new");
        EXPECT_EQ(text(d->postData.view()), "id=%id%");
        EXPECT_EQ(text(d->contentType.view()), "application/json");
        EXPECT_EQ(text(d->customHeaders.view()), "X-B: 2");
        EXPECT_EQ(d->method, Definition::Method::Put);
        EXPECT_EQ(d->timeout, 15u);
        EXPECT_EQ(text(d->authUsername.view()), "u");
        EXPECT_EQ(text(d->authPassword.view()), "p");
        EXPECT_EQ(text(d->authType.view()), "digest");
        EXPECT_EQ(text(d->builtInBody.view()), "{}");
        EXPECT_EQ(d->logging, Definition::Logging::Full);
        EXPECT_EQ(text(d->badTokenStatusCode.view()), "401");
        EXPECT_EQ(text(d->logOutStatusCode.view()), "403");
        EXPECT_EQ(text(d->replacementMissingCode.view()), "422");

        // Names match in any letter case, the first of them counting; logging words only.
        const char* const spelled = "<config><INVITATIONCREATEDURL>https://a.example</INVITATIONCREATEDURL>"
                                    "<invitationCreatedUrl>https://b.example</invitationCreatedUrl>"
                                    "<invitationcreatedlogging>IncludeResponse</invitationcreatedlogging>"
                                    "<invitationCreatedTimeout>+7</invitationCreatedTimeout></config>";
        record_fuzz_seed("web_service_definition_fuzz", std::string(spelled));
        context.createInvitationWebService(xml(spelled));
        EXPECT_EQ(text(context.invitationWebService()->url.view()), "https://a.example");
        EXPECT_EQ(context.invitationWebService()->logging, Definition::Logging::IncludeResponse);
        EXPECT_EQ(context.invitationWebService()->timeout, 7u);
        for (const char* logging : {"3", "fully", ""})
            EXPECT_EQ(Rurezizer::WebService::parseLogging(krel::string_ref(logging)), Definition::Logging::None);

        context.createInvitationWebService(xml("<config><otherUrl>https://other.example</otherUrl></config>"));
        ASSERT_NE(context.invitationWebService(), nullptr);
        EXPECT_FALSE(context.invitationWebService()->active());
    });
}

TEST(ContextWebServices, UploaderExistsOnlyWithAUrlAndLooksOnlyAfterAChange) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        EXPECT_EQ(context.callRecordingsUploader(), nullptr);
        context.performHousekeeping();
    });
    sdk_test::inFreshProcess([&] {
        Sdk sdk(home.text());
        Context& context = sdk.start(withDefaults({{"callRecordingsUploaderUrl", "https://rec.example/up"},
                                                   {"callRecordingsUploaderMethod", "PUT"},
                                                   {"callRecordingsUploaderContentType", "multipart/form-data"},
                                                   {"callRecordingsUploaderCustomHeaders", "X-File: %name%"},
                                                   {"callRecordingsUploaderAuthUsername", "rec"},
                                                   {"callRecordingsUploaderAuthPassword", "pw"},
                                                   {"callRecordingsUploaderTimeout", "45"}}));
        Rurezizer::CallRecordingsUploader::Agent* uploader = context.callRecordingsUploader();
        ASSERT_NE(uploader, nullptr);
        EXPECT_EQ(text(uploader->url().view()), "https://rec.example/up");
        // The method stays the text it was written as.
        EXPECT_EQ(text(uploader->method().view()), "PUT");
        EXPECT_EQ(text(uploader->contentType().view()), "multipart/form-data");
        EXPECT_EQ(text(uploader->customHeaders().view()), "X-File: %name%");
        EXPECT_EQ(text(uploader->authUsername().view()), "rec");
        EXPECT_EQ(text(uploader->authPassword().view()), "pw");
        EXPECT_EQ(uploader->timeout(), 45);

        context.performHousekeeping();
        context.performHousekeeping();
        EXPECT_EQ(uploader->checksMade(), 1);
        Context::currentEventHistoryStorage()->noteChange();
        context.performHousekeeping();
        EXPECT_EQ(uploader->checksMade(), 2);

        // An empty URL builds nothing and keeps the uploader there is.
        Sdk::keys().callRecordingsUploader.url.setStringValue("");
        context.createCallRecordingsUploader();
        EXPECT_EQ(context.callRecordingsUploader(), uploader);
        Sdk::keys().callRecordingsUploader.url.setStringValue("https://rec.example/v2");
        context.createCallRecordingsUploader();
        ASSERT_NE(context.callRecordingsUploader(), nullptr);
        EXPECT_EQ(text(context.callRecordingsUploader()->url().view()), "https://rec.example/v2");
    });
}

} // namespace
