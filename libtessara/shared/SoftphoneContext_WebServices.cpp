#include "shared/SoftphoneContext.h"

#include "krel_integer_text.h"
#include "shared/CallRecordingsUploader/Agent.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/WebService/Definition.h"
#include "shared/WebService/DefinitionReader.h"

namespace Rurezizer {

std::int32_t Context::parseWebServiceMethod(krel::array_const_ref<char> text) noexcept {
    return static_cast<std::int32_t>(WebService::parseMethod(text));
}

void Context::createCallRecordingsUploader() {
    const auto& keys = sharedKeys().callRecordingsUploader;
    krel::string url = keys.url.getStringValue();
    if (url.empty())
        return;
    // The uploader takes the method as written; it is not reduced to a method number here.
    auto* agent = new CallRecordingsUploader::Agent(
        std::move(url), keys.method.getStringValue(), keys.contentType.getStringValue(),
        keys.customHeaders.getStringValue(), keys.authUsername.getStringValue(), keys.authPassword.getStringValue(),
        krel::parse_llong_or_zero(keys.timeout.getStringValue().view()));
    _callRecordingsUploader =
        Owned<CallRecordingsUploader::Agent>(agent, [](CallRecordingsUploader::Agent* a) { delete a; });
}

void Context::createInvitationWebService(const krel::xml::tree& configuration) {
    auto* definition = new WebService::Definition(WebService::readDefinition(configuration, "invitationCreated"));
    _invitationWebService = Owned<WebService::Definition>(definition, [](WebService::Definition* d) { delete d; });
}

WebService::Definition Context::globalExtProvWebService() {
    const auto& keys = sharedKeys().globalExtProv;
    WebService::Definition d;
    d.url = keys.url.getStringValue();
    d.postData = keys.postData.getStringValue();
    d.contentType = keys.contentType.getStringValue();
    d.customHeaders = keys.customHeaders.getStringValue();
    d.method = WebService::parseMethod(keys.method.getStringValue().view());
    d.timeout = WebService::parseTimeout(keys.timeout.getStringValue().view());
    d.authUsername = keys.authUsername.getStringValue();
    d.authPassword = keys.authPassword.getStringValue();
    return d;
}

} // namespace Rurezizer
